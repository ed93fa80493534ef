// The host program with several audio tracks: which streams of an input
// become tracks, what each keeps (its tone in each channel, its place in
// time, its title and language), and the channels an encoder takes.
#include "tools/tool_fixture.h"

namespace varnek::test {
namespace {

// Every channel of one decoded audio stream, as floats.
struct Channels {
    int rate = 0;
    std::vector<std::vector<float>> x;
    double Seconds() const { return x.empty() || rate == 0 ? 0 : static_cast<double>(x[0].size()) / rate; }
};

float SampleOf(const AVFrame* f, int ch, int i) {
    const int n = f->ch_layout.nb_channels;
    switch (f->format) {
        case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float*>(f->extended_data[ch])[i];
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(f->extended_data[0])[i * n + ch];
        case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(f->extended_data[ch])[i] / 32768.0f;
        case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * n + ch] / 32768.0f;
        case AV_SAMPLE_FMT_S32P: return reinterpret_cast<const int32_t*>(f->extended_data[ch])[i] / 2147483648.0f;
        case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(f->extended_data[0])[i * n + ch] / 2147483648.0f;
        default: return NAN;
    }
}

Channels DecodeChannels(const std::string& path, int stream_index) {
    Channels c;
    for (const FramePtr& f : DecodeStream(path, stream_index)) {
        c.rate = f->sample_rate;
        c.x.resize(static_cast<size_t>(f->ch_layout.nb_channels));
        for (int ch = 0; ch < f->ch_layout.nb_channels; ++ch)
            for (int i = 0; i < f->nb_samples; ++i) c.x[static_cast<size_t>(ch)].push_back(SampleOf(f.get(), ch, i));
    }
    return c;
}

// The frequency of one channel's tone from its zero crossings, between
// where it is first and last heard; and where it is first heard.
struct Tone {
    double hz = 0;
    double first_s = -1;
};

Tone ToneOf(const std::vector<float>& x, int rate) {
    Tone t;
    int64_t first = -1, last = -1, crossings = 0;
    int sign = 0;  // of the last sample clear of the noise floor
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 0.05f) {
            if (first < 0) first = static_cast<int64_t>(i);
            last = static_cast<int64_t>(i);
        }
        if (std::fabs(x[i]) < 0.01f) continue;
        const int now = x[i] < 0 ? -1 : 1;
        if (first >= 0 && sign != 0 && now != sign) ++crossings;
        sign = now;
    }
    if (first >= 0) t.first_s = static_cast<double>(first) / rate;
    if (last > first) t.hz = crossings / 2.0 / (static_cast<double>(last - first) / rate);
    return t;
}

// The audio streams of a file in order.
std::vector<StreamInfo> AudioStreams(const std::string& path) {
    MediaInfo info;
    std::vector<StreamInfo> out;
    if (!ReadMediaInfo(path, &info)) return out;
    for (const StreamInfo& s : info.streams)
        if (s.type == AVMEDIA_TYPE_AUDIO) out.push_back(s);
    return out;
}

std::string TagOf(const StreamInfo& s, const char* key) {
    const auto it = s.metadata.find(key);
    return it == s.metadata.end() ? "" : it->second;
}

// The source's tracks: a stereo tone, a 5.1 track with its own tone in each
// channel (a low one in the LFE), a mono tone; each with a title and a
// language.
struct TrackPlan {
    const char* title;
    const char* language;
    std::vector<int> hz;  // one per channel
};
const TrackPlan kTracks[] = {
    {"Main", "eng", {440, 440}},
    {"Surround", "fra", {300, 500, 700, 80, 900, 1100}},
    {"Commentary", "deu", {1300}},
};

class TracksTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        if (IsSkipped()) return;
        ffmpeg_ = OnPath("ffmpeg");
        if (ffmpeg_.empty()) GTEST_SKIP() << "no ffmpeg command to make a source with several audio tracks";
    }

    // 2 s of 160x120 MPEG-4 Visual at 25 fps and the tracks of kTracks as
    // 48 kHz PCM, in name's container.
    void MakeThreeTrackSource(const std::string& name) {
        std::vector<std::string> args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                         "color=c=gray:s=160x120:r=25:d=2"};
        std::string graph;
        int input = 1;
        static const char* const kNames[] = {"FL", "FR", "FC", "LFE", "SL", "SR"};
        for (size_t k = 0; k < std::size(kTracks); ++k) {
            const TrackPlan& t = kTracks[k];
            if (t.hz.size() == 1) {
                args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(t.hz[0]) + ":r=48000:d=2"});
                graph += "[" + std::to_string(input++) + "]anull[a" + std::to_string(k) + "];";
                continue;
            }
            // Each input to its own channel: join's own guess mixes them up.
            std::string map;
            for (size_t c = 0; c < t.hz.size(); ++c) {
                args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(t.hz[c]) + ":r=48000:d=2"});
                graph += "[" + std::to_string(input++) + "]";
                map += (c ? "|" : "") + std::to_string(c) + ".0-" + kNames[c];
            }
            graph += "join=inputs=" + std::to_string(t.hz.size()) +
                     ":channel_layout=" + (t.hz.size() == 2 ? "stereo" : "5.1(side)") + ":map=" + map + "[a" +
                     std::to_string(k) + "];";
        }
        graph.pop_back();
        args.insert(args.end(), {"-filter_complex", graph, "-map", "0"});
        for (size_t k = 0; k < std::size(kTracks); ++k) {
            const std::string n = std::to_string(k);
            args.insert(args.end(), {"-map", "[a" + n + "]", "-metadata:s:a:" + n,
                                     std::string("title=") + kTracks[k].title, "-metadata:s:a:" + n,
                                     std::string("language=") + kTracks[k].language});
        }
        args.insert(args.end(), {"-c:v", "mpeg4", "-c:a", "pcm_s16le", Path(name)});
        const Result r = Run(args, ffmpeg_.c_str());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string ffmpeg_;
};

// The channels a track keeps: the source's, unless the encoder or the
// container takes fewer or the user asks for fewer; the summary says which.
TEST_F(TracksTest, ChannelsAreKeptUpToWhatTheEncoderTakes) {
    MakeThreeTrackSource("three.mkv");
    const struct {
        std::vector<std::string> args;
        const char* output;
        int channels;
        const char* said;  // in the summary; null: no mixdown named
    } cases[] = {
        {{"--audio-track", "2"}, "kept.mp4", 6, nullptr},
        {{"--audio-track", "2", "--audio-channels", "2"}, "asked.mp4", 2,
         "(48000 Hz, 2 channels) fra mixed down from the source's 6 (as --audio-channels asks)"},
        {{"--audio-track", "2"}, "stereo.mp3", 2,
         "(48000 Hz, 2 channels) mixed down from the source's 6 (the libmp3lame encoder takes at most 2)"},
        {{"--audio-track", "2"}, "flash.flv", 2, "mixed down from the source's 6 (the flv container takes at most 2)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-i", "three.mkv", "-o", c.output, "-y"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << c.output << "\n" << r.err;
        const std::vector<StreamInfo> audio = AudioStreams(Path(c.output));
        ASSERT_EQ(audio.size(), 1u) << c.output;
        EXPECT_EQ(audio[0].channels, c.channels) << c.output;
        if (c.said)
            EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out.find("mixed down"), std::string::npos) << r.out;
        if (c.channels != 6) continue;
        // Each channel its own tone; AAC keeps little of a tone in the LFE.
        const Channels ch = DecodeChannels(Path(c.output), audio[0].index);
        ASSERT_EQ(ch.x.size(), 6u) << c.output;
        for (int k : {0, 1, 2, 4, 5})
            EXPECT_NEAR(ToneOf(ch.x[static_cast<size_t>(k)], ch.rate).hz, kTracks[1].hz[static_cast<size_t>(k)],
                        kTracks[1].hz[static_cast<size_t>(k)] * 0.03)
                << c.output << " channel " << k;
    }
}

// --audio-track takes one stream of the input, by its place among the
// audio streams, with its title and language; one it does not have is
// refused before a file is made.
TEST_F(TracksTest, AudioTrackPicksOneStream) {
    MakeThreeTrackSource("three.mkv");
    Result r = Run({"-i", "three.mkv", "-o", "third.mkv", "--audio-track", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<StreamInfo> audio = AudioStreams(Path("third.mkv"));
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(TagOf(audio[0], "title"), "Commentary");
    EXPECT_EQ(TagOf(audio[0], "language"), "deu");
    const Channels ch = DecodeChannels(Path("third.mkv"), audio[0].index);
    ASSERT_EQ(ch.x.size(), 1u);
    EXPECT_NEAR(ToneOf(ch.x[0], ch.rate).hz, 1300.0, 20.0);
    EXPECT_NE(r.out.find("stream 1 (audio, pcm_s16le, language eng, title 'Main'): as --audio-track 3 asks; "
                         "stream 2 (audio, pcm_s16le, language fra, title 'Surround'): as --audio-track 3 asks."),
              std::string::npos)
        << r.out;

    r = Run({"-i", "three.mkv", "-o", "none.mkv", "--audio-track", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'three.mkv' has 3 audio streams; --audio-track 4 names none"), std::string::npos) << r.err;
    EXPECT_EQ(FileSize(Path("none.mkv")), -1);
}

}  // namespace
}  // namespace varnek::test
