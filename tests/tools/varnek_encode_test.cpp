// The host program and the C example, run as a user runs them; the files
// they write are opened and decoded to check what they hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/frame_code.h"
#include "support/media_reader.h"
#include "support/recording_check.h"

namespace varnek::test {
namespace {

#ifdef VARNEK_ENCODE_TOOL
constexpr const char* kTool = VARNEK_ENCODE_TOOL;
constexpr const char* kMinimal = VARNEK_MINIMAL_EXAMPLE;
#else
constexpr const char* kTool = nullptr;
constexpr const char* kMinimal = nullptr;
#endif


// A scratch directory per test, removed afterwards.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kTool) GTEST_SKIP() << "built without the host program (VARNEK_BUILD_TOOLS=OFF)";
        char tmpl[] = "/tmp/varnek-encode-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    struct Result {
        int status = -1;  // exit status, or 128 + signal
        std::string out, err;
    };

    // Starts program with args in the scratch directory, output into files.
    pid_t Spawn(const char* program, const std::vector<std::string>& args) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        return pid;
    }

    // Reaps pid; with hang false only when it has already ended.
    bool Reap(pid_t pid, Result* r, bool hang = true) {
        int ws = 0;
        if (waitpid(pid, &ws, hang ? 0 : WNOHANG) != pid) return false;
        r->status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
        r->out = ReadText(Path("stdout.txt"));
        r->err = ReadText(Path("stderr.txt"));
        return true;
    }

    Result Wait(pid_t pid) {
        Result r;
        Reap(pid, &r);
        return r;
    }

    Result Run(const std::vector<std::string>& args, const char* program = kTool) { return Wait(Spawn(program, args)); }

    static std::string ReadText(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir_;
};

// The frame numbers of every decoded picture of a file's first video
// stream, in output order, with the stream's time span.
struct VideoCodes {
    std::vector<uint32_t> codes;
    int width = 0, height = 0;
    double first_s = 0, last_s = 0;  // presentation times of the first and last picture
    double fps = 0;                  // the stream's average rate
    double Duration() const { return codes.empty() ? 0 : last_s - first_s + 1.0 / fps; }
};

VideoCodes ReadVideoCodes(const std::string& path) {
    VideoCodes v;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return v;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> in(
        raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return v;
    const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) return v;
    AVStream* st = in->streams[vi];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    CodecContextPtr ctx(avcodec_alloc_context3(dec));
    if (!dec || !ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return v;
    ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(ctx.get(), dec, nullptr) < 0) return v;
    v.fps = av_q2d(st->avg_frame_rate);
    bool first = true;
    FramePtr frame(av_frame_alloc());
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            v.width = frame->width;
            v.height = frame->height;
            v.codes.push_back(
                varnek_encode::ReadFrameCode(frame->data[0], frame->linesize[0], frame->width, frame->height));
            const double t = frame->best_effort_timestamp * av_q2d(st->time_base);
            if (first) v.first_s = t;
            first = false;
            v.last_s = t;
            av_frame_unref(frame.get());
        }
    };
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == vi && avcodec_send_packet(ctx.get(), pkt.get()) >= 0) receive();
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    return v;
}

// Seconds of decoded sound in the file's first audio stream, where it is
// first heard, and the frequency its first channel crosses zero at from there.
struct AudioSummary {
    double seconds = 0;
    double hz = 0;
    double first_sound_s = -1;  // first sample above a whisper
    int rate = 0, channels = 0;
};

AudioSummary ReadAudio(const std::string& path) {
    AudioSummary a;
    MediaInfo info;
    if (!ReadMediaInfo(path, &info)) return a;
    const StreamInfo* s = info.First(AVMEDIA_TYPE_AUDIO);
    if (!s) return a;
    int64_t samples = 0, crossings = 0;
    float prev = 0;
    for (const FramePtr& f : DecodeStream(path, s->index)) {
        a.rate = f->sample_rate;
        a.channels = f->ch_layout.nb_channels;
        samples += f->nb_samples;
        if (f->format != AV_SAMPLE_FMT_FLTP) continue;
        const auto* x = reinterpret_cast<const float*>(f->extended_data[0]);
        for (int i = 0; i < f->nb_samples; ++i) {
            if (a.first_sound_s < 0 && std::fabs(x[i]) > 0.05f)
                a.first_sound_s = static_cast<double>(samples - f->nb_samples + i) / f->sample_rate;
            if (a.first_sound_s >= 0 && (prev < 0) != (x[i] < 0)) ++crossings;
            prev = x[i];
        }
    }
    if (a.rate > 0) a.seconds = static_cast<double>(samples) / a.rate;
    if (a.first_sound_s >= 0 && a.seconds > a.first_sound_s) a.hz = crossings / 2.0 / (a.seconds - a.first_sound_s);
    return a;
}

// Frame numbers 0, 1, 2, ... without gap or repeat.
::testing::AssertionResult CountsUp(const std::vector<uint32_t>& codes) {
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] != i)
            return ::testing::AssertionFailure() << "picture " << i << " carries frame number " << codes[i];
    return ::testing::AssertionSuccess();
}

// Frame numbers that only grow (pictures may be dropped or repeated).
::testing::AssertionResult NeverBack(const std::vector<uint32_t>& codes) {
    for (size_t i = 1; i < codes.size(); ++i)
        if (codes[i] < codes[i - 1])
            return ::testing::AssertionFailure()
                   << "picture " << i << " carries " << codes[i] << " after " << codes[i - 1];
    return ::testing::AssertionSuccess();
}

// Writes a source file for the conversion: frames pictures at fps in
// pix_fmt with the frame number blocks, and seconds of 440 Hz stereo PCM.
bool MakeSource(const std::string& path, AVCodecID codec_id, AVPixelFormat pix_fmt, int width, int height, int fps,
                int frames, double audio_seconds, double audio_delay, std::string* error) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0) return *error = "context", false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out(oc, [](AVFormatContext* c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    const AVCodec* venc = avcodec_find_encoder(codec_id);
    const AVCodec* aenc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    if (!venc || !aenc) return *error = "encoder", false;
    CodecContextPtr vc(avcodec_alloc_context3(venc)), ac(avcodec_alloc_context3(aenc));
    vc->width = width;
    vc->height = height;
    vc->pix_fmt = pix_fmt;
    vc->time_base = AVRational{1, fps};
    vc->framerate = AVRational{fps, 1};
    vc->bit_rate = 2000000;
    vc->gop_size = 10;
    ac->sample_rate = 44100;
    ac->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ac->ch_layout, 2);
    ac->time_base = AVRational{1, 44100};
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) {
        vc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(vc.get(), venc, nullptr) < 0 || avcodec_open2(ac.get(), aenc, nullptr) < 0)
        return *error = "open encoders", false;
    AVStream* vs = avformat_new_stream(oc, nullptr);
    AVStream* as = avformat_new_stream(oc, nullptr);
    avcodec_parameters_from_context(vs->codecpar, vc.get());
    avcodec_parameters_from_context(as->codecpar, ac.get());
    vs->time_base = vc->time_base;
    as->time_base = ac->time_base;
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0)
        return *error = "header", false;

    PacketPtr pkt(av_packet_alloc());
    auto drain = [&](AVCodecContext* c, AVStream* s) {
        while (avcodec_receive_packet(c, pkt.get()) >= 0) {
            av_packet_rescale_ts(pkt.get(), c->time_base, s->time_base);
            pkt->stream_index = s->index;
            av_interleaved_write_frame(oc, pkt.get());
        }
    };
    // Pictures: grey with the frame number blocks, drawn in RGB and converted.
    FramePtr rgb(av_frame_alloc()), pic(av_frame_alloc());
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = pic->width = width;
    rgb->height = pic->height = height;
    pic->format = pix_fmt;
    av_frame_get_buffer(rgb.get(), 0);
    av_frame_get_buffer(pic.get(), 0);
    SwsPtr sws(
        sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, pix_fmt, SWS_POINT, nullptr, nullptr, nullptr));
    const int samples_per_frame = 44100 / fps;
    const int64_t total_samples = static_cast<int64_t>(audio_seconds * 44100);
    int64_t sample = 0;
    FramePtr pcm(av_frame_alloc());
    for (int i = 0; i < frames || sample < total_samples; ++i) {
        if (i < frames) {
            av_frame_make_writable(rgb.get());
            for (int y = 0; y < height; ++y) memset(rgb->data[0] + y * rgb->linesize[0], 96 + (i % 8) * 8, width * 3);
            for (int bit = 0; bit < varnek_encode::kFrameCodeBits; ++bit) {
                const varnek_encode::CodeRect r = varnek_encode::FrameCodeBlock(width, height, bit);
                const uint8_t v = (i >> (varnek_encode::kFrameCodeBits - 1 - bit)) & 1 ? 255 : 0;
                for (int y = r.y; y < r.y + r.h; ++y) memset(rgb->data[0] + y * rgb->linesize[0] + r.x * 3, v, r.w * 3);
            }
            av_frame_make_writable(pic.get());
            sws_scale(sws.get(), rgb->data, rgb->linesize, 0, height, pic->data, pic->linesize);
            pic->pts = i;
            avcodec_send_frame(vc.get(), pic.get());
            drain(vc.get(), vs);
        }
        if (sample < total_samples) {
            const int n = static_cast<int>(std::min<int64_t>(samples_per_frame, total_samples - sample));
            av_frame_unref(pcm.get());
            pcm->format = AV_SAMPLE_FMT_S16;
            pcm->sample_rate = 44100;
            av_channel_layout_default(&pcm->ch_layout, 2);
            pcm->nb_samples = n;
            av_frame_get_buffer(pcm.get(), 0);
            auto* s16 = reinterpret_cast<int16_t*>(pcm->data[0]);
            for (int k = 0; k < n; ++k)
                s16[2 * k] = s16[2 * k + 1] =
                    static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(sample + k) / 44100));
            pcm->pts = sample + static_cast<int64_t>(audio_delay * 44100);
            sample += n;
            avcodec_send_frame(ac.get(), pcm.get());
            drain(ac.get(), as);
        }
    }
    avcodec_send_frame(vc.get(), nullptr);
    drain(vc.get(), vs);
    avcodec_send_frame(ac.get(), nullptr);
    drain(ac.get(), as);
    if (av_write_trailer(oc) < 0) return *error = "trailer", false;
    return true;
}

std::vector<std::vector<uint8_t>> PayloadsOf(const std::string& path, AVMediaType type) {
    MediaInfo info;
    std::vector<std::vector<uint8_t>> out;
    if (!ReadMediaInfo(path, &info) || !info.First(type)) return out;
    const int index = info.First(type)->index;
    for (const PacketPtr& p : ReadAllPackets(path))
        if (p->stream_index == index) out.emplace_back(p->data, p->data + p->size);
    return out;
}

// The embedded default: no arguments at all.
TEST_F(ToolTest, SyntheticDefaultRecordsTenSecondsOfPatternAndTone) {
    const Result r = Run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("300 frames"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("speed"), std::string::npos) << "progress line on a standard error that is no terminal";
    const std::string file = Path("varnek-demo.mp4");

    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(file, &info));
    const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* a = info.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr) << "no audio stream";
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(a->codec, "aac");

    const VideoCodes codes = ReadVideoCodes(file);
    EXPECT_EQ(codes.width, 1280);
    EXPECT_EQ(codes.height, 720);
    EXPECT_EQ(codes.codes.size(), 300u);
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(codes.Duration(), 10.0, 1.0 / 30 + 1e-6);

    const AudioSummary sound = ReadAudio(file);
    EXPECT_NEAR(sound.seconds, 10.0, 0.1);
    EXPECT_NEAR(sound.hz, 1000.0, 20.0);
}

struct SourceCase {
    const char* name;
    AVCodecID codec;
    AVPixelFormat pix_fmt;  // NV12 and YUV420P are pushed as they are, RGB24 converted to BGRA
    double audio_delay;     // seconds the sound starts after the pictures (before, when negative)
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class ConversionTest : public ToolTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ConversionTest, KeepsFrameCountOrderAndDuration) {
    const SourceCase& c = GetParam();
    std::string why;
    ASSERT_TRUE(MakeSource(Path("source.nut"), c.codec, c.pix_fmt, 320, 240, 25, 50, 2.0, c.audio_delay, &why)) << why;

    const Result r = Run({"-i", "source.nut", "-o", "converted.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // --quiet

    const VideoCodes codes = ReadVideoCodes(Path("converted.mp4"));
    EXPECT_EQ(codes.width, 320);
    EXPECT_EQ(codes.height, 240);
    EXPECT_EQ(codes.codes.size(), 50u);
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(codes.Duration(), 2.0, 1.0 / 25 + 1e-6);
    const AudioSummary sound = ReadAudio(Path("converted.mp4"));
    EXPECT_NEAR(sound.seconds, 2.0 + c.audio_delay, 0.05);
    // Sound that starts before the pictures loses its head, so that both
    // start together.
    EXPECT_NEAR(sound.first_sound_s, std::max(c.audio_delay, 0.0), 0.03);
    EXPECT_NEAR(sound.hz, 440.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, ConversionTest,
                         ::testing::Values(SourceCase{"Mpeg4Yuv420p", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 0.0},
                                           SourceCase{"RawNv12", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_NV12, 0.0},
                                           SourceCase{"RawRgb24", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_RGB24, 0.0},
                                           SourceCase{"SoundStartsLater", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 0.5},
                                           SourceCase{"SoundStartsEarlier", AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P,
                                                      -0.3}),
                         [](const ::testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

class CopyTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CopyTest, KeepsEveryPacketByteForByte) {
    const std::string copy = std::string("copy") + GetParam();
    Result r = Run({"--duration", "2", "--size", "320x240", "-o", "source.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"-i", "source.mp4", "--copy", "-o", copy});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto video_in = PayloadsOf(Path("source.mp4"), AVMEDIA_TYPE_VIDEO);
    const auto video_out = PayloadsOf(Path(copy), AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video_in.size(), 60u);
    ASSERT_EQ(video_out.size(), video_in.size());
    for (size_t i = 0; i < video_in.size(); ++i) EXPECT_TRUE(video_out[i] == video_in[i]) << "video packet " << i;

    const auto audio_in = PayloadsOf(Path("source.mp4"), AVMEDIA_TYPE_AUDIO);
    const auto audio_out = PayloadsOf(Path(copy), AVMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(audio_in.empty());
    ASSERT_EQ(audio_out.size(), audio_in.size());
    for (size_t i = 0; i < audio_in.size(); ++i) EXPECT_TRUE(audio_out[i] == audio_in[i]) << "audio packet " << i;

    // The copies keep their timing: every picture once, the sound as long.
    const VideoCodes codes = ReadVideoCodes(Path(copy));
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(codes.Duration(), 2.0, 1.0 / 30 + 1e-6);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path(copy), &info));
    EXPECT_NEAR(info.duration_us / 1e6, 2.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Containers, CopyTest, ::testing::Values(".mp4", ".mkv"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 1); });

// Each option reaches the file through its setter.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    void (*check)(const std::string& file, const MediaInfo& info);
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public ToolTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, ReachesTheFile) {
    const OptionCase& c = GetParam();
    std::vector<std::string> args = {"--duration", "0.6", "--size", "160x120", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string file = std::find(args.begin(), args.end(), "-o") == args.end()
                                 ? "varnek-demo.mp4"
                                 : *(std::find(args.begin(), args.end(), "-o") + 1);
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path(file), &info));
    ASSERT_NE(info.First(AVMEDIA_TYPE_VIDEO), nullptr);
    ASSERT_NE(info.First(AVMEDIA_TYPE_AUDIO), nullptr);
    c.check(Path(file), info);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(OptionCase{"VideoCodec",
                                 {"--vcodec", "mpeg4", "-o", "a.mkv"},
                                 [](const std::string&, const MediaInfo& i) {
                                     EXPECT_EQ(i.First(AVMEDIA_TYPE_VIDEO)->codec, "mpeg4");
                                 }},
                      OptionCase{"AudioCodecRateChannels",
                                 {"--acodec", "mp3", "--audio-rate", "22050", "--audio-channels", "1"},
                                 [](const std::string&, const MediaInfo& i) {
                                     const StreamInfo* a = i.First(AVMEDIA_TYPE_AUDIO);
                                     EXPECT_EQ(a->codec, "mp3");
                                     EXPECT_EQ(a->sample_rate, 22050);
                                     EXPECT_EQ(a->channels, 1);
                                 }},
                      OptionCase{"SizeAndRate",
                                 {"--size", "320x180", "--fps", "25"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     const StreamInfo* v = i.First(AVMEDIA_TYPE_VIDEO);
                                     EXPECT_EQ(v->width, 320);
                                     EXPECT_EQ(v->height, 180);
                                     EXPECT_EQ(av_q2d(v->avg_frame_rate), 25.0);
                                     EXPECT_EQ(ReadVideoCodes(f).codes.size(), 15u);
                                 }},
                      OptionCase{"Aspect",
                                 {"--size", "320x240", "--aspect", "16:9"},
                                 [](const std::string&, const MediaInfo& i) {
                                     const AVRational sar = i.First(AVMEDIA_TYPE_VIDEO)->sample_aspect_ratio;
                                     EXPECT_EQ(sar.num * 3, sar.den * 4) << sar.num << ":" << sar.den;
                                 }},
                      OptionCase{"Gop",
                                 {"--gop", "5"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     const int vi = i.First(AVMEDIA_TYPE_VIDEO)->index;
                                     int n = 0;
                                     for (const PacketPtr& p : ReadAllPackets(f)) {
                                         if (p->stream_index != vi) continue;
                                         EXPECT_EQ((p->flags & AV_PKT_FLAG_KEY) != 0, n % 5 == 0) << "packet " << n;
                                         ++n;
                                     }
                                     EXPECT_EQ(n, 18);
                                 }},
                      OptionCase{"Mp3Quality",
                                 {"--acodec", "mp3", "--mp3-quality", "2", "-o", "q.mkv"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     EXPECT_EQ(i.First(AVMEDIA_TYPE_AUDIO)->codec, "mp3");
                                     EXPECT_NEAR(ReadAudio(f).hz, 1000.0, 20.0);
                                 }},
                      OptionCase{"NoiseSuppression",
                                 {"--ns", "--ns-level", "2"},
                                 [](const std::string& f, const MediaInfo&) { EXPECT_GT(ReadAudio(f).seconds, 0.5); }},
                      OptionCase{"HardwareFallsBack",
                                 {"--hw", "--profile", "high"},
                                 [](const std::string& f, const MediaInfo& i) {
                                     EXPECT_EQ(i.First(AVMEDIA_TYPE_VIDEO)->codec, "h264");
                                     EXPECT_TRUE(CountsUp(ReadVideoCodes(f).codes));
                                 }}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

TEST_F(ToolTest, PalVcdTargetWritesMpeg1SystemStream) {
    const Result r = Run({"--target", "pal-vcd", "--duration", "2", "-o", "vcd.mpg", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path("vcd.mpg"), &info));
    EXPECT_EQ(info.format, "mpeg");
    const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
    const StreamInfo* a = info.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v->codec, "mpeg1video");
    EXPECT_EQ(v->width, 352);
    EXPECT_EQ(v->height, 288);
    EXPECT_EQ(av_q2d(v->r_frame_rate), 25.0);
    EXPECT_EQ(a->codec, "mp2");
    EXPECT_EQ(a->sample_rate, 44100);
    EXPECT_EQ(a->channels, 2);

    const VideoCodes codes = ReadVideoCodes(Path("vcd.mpg"));
    EXPECT_EQ(codes.codes.size(), 50u);
    EXPECT_TRUE(CountsUp(codes.codes));
}

TEST_F(ToolTest, AsyncPushModeKeepsEveryPicture) {
    const Result r = Run({"--async", "--duration", "2", "--size", "320x240", "-o", "async.mp4", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const VideoCodes codes = ReadVideoCodes(Path("async.mp4"));
    EXPECT_EQ(codes.codes.size(), 60u);
    EXPECT_TRUE(CountsUp(codes.codes));
    EXPECT_NEAR(ReadAudio(Path("async.mp4")).seconds, 2.0, 0.1);
}

class MetadataTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MetadataTest, SevenItemsReadBackAsGiven) {
    const std::string file = std::string("tagged") + GetParam();
    const std::vector<std::pair<std::string, std::string>> items = {
        {"title", "Grüße aus Köln"},
        {"artist", "Ἀθῆναι 🎻"},
        {"copyright", "© 2026 Varnek"},
        {"comment", "line one"},
        {"album", "日本語のアルバム"},
        {"genre", "Électro"},
        {"description", "a short description"},
    };
    std::vector<std::string> args = {"--duration", "0.5", "--size", "160x120", "-o", file, "--quiet"};
    for (const auto& kv : items) {
        args.push_back("--" + kv.first);
        args.push_back(kv.second);
    }
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path(file), &info));
    for (const auto& kv : items) {
        const std::string* got = info.Tag(kv.first);
        ASSERT_NE(got, nullptr) << kv.first << " missing";
        EXPECT_EQ(*got, kv.second) << kv.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, MetadataTest, ::testing::Values(".mp4", ".mkv"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 1); });

TEST_F(ToolTest, UnusableOptionOrPathIsNamedAndFails) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;  // each must appear on standard error
    };
    const std::vector<std::string> small = {"--duration", "0.2", "--size", "64x64"};
    auto with_small = [&](std::vector<std::string> a) {
        a.insert(a.end(), small.begin(), small.end());
        return a;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, {"unknown option --bogus", "--help"}},
        {{"--size", "640x"}, 2, {"--size", "WIDTHxHEIGHT"}},
        {{"--size", "641x480"}, 2, {"--size"}},
        {{"--target", "secam-vcd"}, 2, {"--target", "pal-vcd"}},
        {{"--fps"}, 2, {"--fps needs a value"}},
        {{"--crash-safe=50"}, 2, {"--crash-safe", "100 to 10000"}},
        {{"--crash-safe=1s"}, 2, {"--crash-safe", "--crash-safe=MS"}},
        {{"--copy"}, 2, {"--copy needs an input"}},
        {{"-i", "in.mp4", "--copy", "--vbitrate", "900"}, 2, {"--vbitrate has no effect with --copy"}},
        {{"stray.mp4"}, 2, {"unexpected argument 'stray.mp4'", "-o"}},
        {{"--title", "bad \xff\xfe text"}, 2, {"--title", "not UTF-8"}},
        {{"--album", std::string(1024, 'a')}, 2, {"--album", "1023 UTF-16 units"}},
        {{"-i", "missing.mkv"}, 1, {"cannot open input 'missing.mkv'"}},
        // The library refuses these; its result is named and decoded.
        {with_small({"-o", "no-such-dir/out.mp4"}),
         1,
         {"apiEncoderEncode failed", "0xF9264FFF", "site 1753", "category 0xB001"}},
        {with_small({"--acodec", "nosuch", "-o", "x.gif"}), 1, {"apiEncoderEncode failed: 0 ", "no audio encoder"}},
        {with_small({"-o", "no_extension"}),
         1,
         {"apiEncoderEncode failed", "0xFC174FFE", "site 1000", "category 0xB002", "invalid argument"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << line << "\n" << r.err;
    }
}

TEST_F(ToolTest, InterruptLeavesPlayableFile) {
    const pid_t pid = Spawn(kTool, {"--realtime", "--duration", "60", "--size", "320x240", "-o", "cut.mp4"});
    ASSERT_GT(pid, 0);
    // Interrupt once the writers have put something into the file.
    Result r;
    bool ended = false;
    for (int i = 0; i < 600 && !ended && FileSize(Path("cut.mp4")) < 8000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = Reap(pid, &r, false);
    }
    ASSERT_FALSE(ended) << "ended before the interrupt, status " << r.status << "\n" << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGINT);
    r = Wait(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.out.find("interrupt"), std::string::npos) << r.out;
    // A real-time recording is crash-safe unless told otherwise: the stop
    // still ends in a regular MP4, and the summary says so.
    EXPECT_NE(r.out.find("finished into a regular MP4"), std::string::npos) << r.out;
    EXPECT_TRUE(IsRegularMp4(TopLevelBoxes(Path("cut.mp4"))));

    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path("cut.mp4"), &info));
    ASSERT_NE(info.First(AVMEDIA_TYPE_AUDIO), nullptr);
    const VideoCodes codes = ReadVideoCodes(Path("cut.mp4"));
    EXPECT_GT(codes.codes.size(), 10u);
    EXPECT_LT(codes.codes.size(), 1800u);
    EXPECT_TRUE(NeverBack(codes.codes));
    EXPECT_GT(ReadAudio(Path("cut.mp4")).seconds, 0.3);
}

TEST_F(ToolTest, ProgressLineOnlyOnATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(126);
        dup2(slave, 2);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        close(master);
        execl(kTool, kTool, "--duration", "1", "--size", "160x120", "-o", "tty.mp4", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string seen;
    char buf[512];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));  // EIO once it exits
    close(master);
    Result r = Wait(pid);
    r.err = seen;
    EXPECT_EQ(r.status, 0) << seen;
    EXPECT_NE(seen.find("\r"), std::string::npos) << seen;
    EXPECT_NE(seen.find("frames 30"), std::string::npos) << seen;
    EXPECT_NE(seen.find("speed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("size "), std::string::npos) << seen;
    EXPECT_NE(seen.find("dropped 0  repeated 0"), std::string::npos) << seen;

    EXPECT_EQ(Run({"--duration", "1", "--size", "160x120", "-o", "quiet.mp4", "--quiet"}).out, "");
}

TEST_F(ToolTest, MinimalExampleWritesPicturesAndSound) {
    const Result r = Run({"minimal.mp4"}, kMinimal);
    ASSERT_EQ(r.status, 0) << r.err;
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(Path("minimal.mp4"), &info));
    const StreamInfo* v = info.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(DecodeStream(Path("minimal.mp4"), v->index).size(), 100u);
    const AudioSummary sound = ReadAudio(Path("minimal.mp4"));
    EXPECT_NEAR(sound.seconds, 4.0, 0.1);
    EXPECT_NEAR(sound.hz, 440.0, 10.0);
}

// The README quotes the example; the quote must be the file that is built.
TEST(ReadmeTest, QuickStartIsTheBuiltExample) {
    std::ifstream readme(std::string(VARNEK_SOURCE_DIR) + "/README.md"),
        example(std::string(VARNEK_SOURCE_DIR) + "/examples/minimal.c");
    std::stringstream r, e;
    r << readme.rdbuf();
    e << example.rdbuf();
    const std::string text = r.str();
    const size_t open = text.find("```c\n");
    ASSERT_NE(open, std::string::npos) << "no C snippet in README.md";
    const size_t close = text.find("```", open + 5);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(text.substr(open + 5, close - open - 5), e.str());
}

}  // namespace
}  // namespace varnek::test
