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

// Whether a shell command line succeeds (the second readers).
bool Accepted(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Every audio stream of the input is a track of its own, in order, with its
// channels, its own tone in each channel from the start, and its title and
// language where the container keeps them.
TEST_F(TracksTest, EveryAudioStreamBecomesATrack) {
    MakeThreeTrackSource("three.mkv");
    const struct {
        const char* output;
        std::vector<std::string> more;
        bool titles;  // Matroska keeps titles; MP4 only languages
        bool lfe;     // FLAC keeps the LFE's tone; AAC little of it
    } cases[] = {
        {"tracks.mp4", {}, false, false},
        {"tracks.mkv", {"--acodec", "flac"}, true, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-i", "three.mkv", "-o", c.output};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("3 audio tracks: 1) "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Left out"), std::string::npos) << r.out;
        const std::vector<StreamInfo> audio = AudioStreams(Path(c.output));
        ASSERT_EQ(audio.size(), std::size(kTracks)) << c.output;
        for (size_t k = 0; k < audio.size(); ++k) {
            const TrackPlan& t = kTracks[k];
            SCOPED_TRACE(std::string(c.output) + " track " + std::to_string(k));
            EXPECT_EQ(TagOf(audio[k], "language"), t.language);
            EXPECT_EQ(TagOf(audio[k], "title"), c.titles ? t.title : "");
            const Channels ch = DecodeChannels(Path(c.output), audio[k].index);
            ASSERT_EQ(ch.x.size(), t.hz.size());
            EXPECT_NEAR(ch.Seconds(), 2.0, 0.05);
            for (size_t n = 0; n < t.hz.size(); ++n) {
                if (n == 3 && !c.lfe) continue;
                const Tone tone = ToneOf(ch.x[n], ch.rate);
                EXPECT_NEAR(tone.hz, t.hz[n], t.hz[n] * 0.03) << "channel " << n;
                EXPECT_NEAR(tone.first_s, 0.0, 0.03) << "channel " << n;
            }
        }
    }
    // Second readers count the tracks of one result.
    const std::string mkvmerge = OnPath("mkvmerge"), mediainfo = OnPath("mediainfo");
    if (!mkvmerge.empty()) {
        EXPECT_TRUE(Accepted("test $(mkvmerge --identify '" + Path("tracks.mkv") + "' | grep -c '^Track ID') = 4"));
    }
    if (!mediainfo.empty()) {
        EXPECT_TRUE(Accepted("test $(mediainfo '" + Path("tracks.mkv") + "' | grep -c '^Audio #') = 3"));
    }
}

// A container of one audio stream (MP3, WAV, FLV) gets the first track, and
// the summary names the others; the synthetic source leaves out its --mic.
TEST_F(TracksTest, AOneStreamContainerGetsTheFirstTrack) {
    MakeThreeTrackSource("three.mkv");
    const struct {
        std::vector<std::string> args;
        const char* output;
        const char* said;
    } cases[] = {
        {{"-i", "three.mkv"}, "first.mp3",
         "stream 2 (audio, pcm_s16le, language fra, title 'Surround'): the mp3 container holds one audio stream; "
         "stream 3 (audio, pcm_s16le, language deu, title 'Commentary'): the mp3 container holds one audio stream."},
        {{"-i", "three.mkv", "--copy"}, "first.wav", "the wav container holds one audio stream."},
        {{"-i", "three.mkv"}, "first.flv", "the flv container holds one audio stream."},
        {{"--mic", "--duration", "1", "--size", "160x120"}, "mic.mp3",
         "No microphone track: the mp3 container holds one audio stream."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", c.output});
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << c.output << "\n" << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        const std::vector<StreamInfo> audio = AudioStreams(Path(c.output));
        ASSERT_EQ(audio.size(), 1u) << c.output;
        if (std::string(c.output) == "mic.mp3") continue;
        const Channels ch = DecodeChannels(Path(c.output), audio[0].index);
        ASSERT_FALSE(ch.x.empty()) << c.output;
        EXPECT_NEAR(ToneOf(ch.x[0], ch.rate).hz, 440.0, 15.0) << c.output;  // the first track's tone
    }
}

// --ns suppresses every track, a mono one too (pushed as the two channels
// the suppressor takes, written as the one it has).
TEST_F(TracksTest, NoiseSuppressionTakesEveryTrack) {
    MakeThreeTrackSource("three.mkv");
    const Result r = Run({"-i", "three.mkv", "-o", "quiet.mkv", "--ns", "--ns-level", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<StreamInfo> audio = AudioStreams(Path("quiet.mkv"));
    ASSERT_EQ(audio.size(), std::size(kTracks));
    for (size_t k = 0; k < audio.size(); ++k) {
        EXPECT_EQ(audio[k].channels, static_cast<int>(kTracks[k].hz.size())) << "track " << k;
        EXPECT_NEAR(DecodeChannels(Path("quiet.mkv"), audio[k].index).Seconds(), 2.0, 0.05) << "track " << k;
    }
    EXPECT_EQ(r.out.find("mixed down"), std::string::npos) << r.out;
}

// --copy keeps every audio track byte for byte, with its title and language.
TEST_F(TracksTest, CopyKeepsEveryTrackByteForByte) {
    MakeThreeTrackSource("three.mkv");
    // An encoded source too: AAC packets, whose extra data the copy carries.
    ASSERT_EQ(Run({"-i", "three.mkv", "-o", "aac.mp4"}).status, 0);
    for (const char* source : {"three.mkv", "aac.mp4"}) {
        SCOPED_TRACE(source);
        const std::string copy = std::string("copy-") + source + ".mkv";
        const Result r = Run({"-i", source, "-o", copy, "--copy"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<StreamInfo> in = AudioStreams(Path(source)), out = AudioStreams(Path(copy));
        ASSERT_EQ(out.size(), in.size());
        const std::vector<PacketPtr> in_packets = ReadAllPackets(Path(source)), out_packets = ReadAllPackets(Path(copy));
        for (size_t k = 0; k < in.size(); ++k) {
            std::vector<std::vector<uint8_t>> a, b;
            for (const PacketPtr& p : in_packets)
                if (p->stream_index == in[k].index) a.emplace_back(p->data, p->data + p->size);
            for (const PacketPtr& p : out_packets)
                if (p->stream_index == out[k].index) b.emplace_back(p->data, p->data + p->size);
            EXPECT_FALSE(a.empty()) << "track " << k;
            EXPECT_TRUE(a == b) << "track " << k << ": " << a.size() << " packets in, " << b.size() << " out";
            EXPECT_EQ(out[k].codec, in[k].codec) << "track " << k;
            EXPECT_EQ(out[k].channels, in[k].channels) << "track " << k;
            EXPECT_EQ(TagOf(out[k], "language"), kTracks[k].language) << "track " << k;
        }
        EXPECT_EQ(TagOf(out[1], "title"), std::string(source) == "three.mkv" ? "Surround" : "");
    }
}

// The synthetic recorder's --mic: a second track beside the tone, pushed
// from its own thread, a voice-like signal (a low tone rich in harmonics
// that swells four times a second) as long as the tone.
TEST_F(ToolTest, MicIsASecondTrackBesideTheTone) {
    const Result r = Run({"--mic", "--duration", "2", "--size", "160x120", "-o", "mic.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<StreamInfo> audio = AudioStreams(Path("mic.mkv"));
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(TagOf(audio[1], "title"), "Microphone");
    const Channels tone = DecodeChannels(Path("mic.mkv"), audio[0].index);
    const Channels voice = DecodeChannels(Path("mic.mkv"), audio[1].index);
    ASSERT_EQ(tone.x.size(), 2u);
    ASSERT_EQ(voice.x.size(), 1u);
    EXPECT_NEAR(voice.Seconds(), tone.Seconds(), 0.03);
    // The strength of a frequency in a signal (Goertzel).
    const auto power = [](const std::vector<float>& x, int rate, double hz) {
        const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (float v : x) {
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(x.size()) * x.size());
    };
    EXPECT_GT(power(voice.x[0], voice.rate, 140), 20 * power(voice.x[0], voice.rate, 1000));
    EXPECT_GT(power(voice.x[0], voice.rate, 280), 20 * power(voice.x[0], voice.rate, 1000));  // a harmonic
    EXPECT_GT(power(tone.x[0], tone.rate, 1000), 20 * power(tone.x[0], tone.rate, 140));
    // Loud and quiet in turn: the loudness of each 1/16 s, from the second
    // quarter second on, rises and falls four times a second.
    std::vector<double> level;
    const size_t step = static_cast<size_t>(voice.rate / 16);
    for (size_t i = step * 4; i + step <= voice.x[0].size() && level.size() < 16; i += step) {
        double sum = 0;
        for (size_t j = i; j < i + step; ++j) sum += voice.x[0][j] * voice.x[0][j];
        level.push_back(std::sqrt(sum / step));
    }
    ASSERT_EQ(level.size(), 16u);
    int swells = 0;
    for (size_t i = 1; i + 1 < level.size(); ++i) swells += level[i] > level[i - 1] && level[i] >= level[i + 1];
    EXPECT_EQ(swells, 4);
    EXPECT_GT(*std::max_element(level.begin(), level.end()), 3 * *std::min_element(level.begin(), level.end()));
}

}  // namespace
}  // namespace varnek::test
