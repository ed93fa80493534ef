// What the tests of the host program share: a scratch directory per test,
// running the program, and reading back the frame numbers and the sound of
// the files it writes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "../../tools/frame_code.h"
#include "support/media_reader.h"

namespace varnek::test {

#ifdef VARNEK_ENCODE_TOOL
constexpr const char* kTool = VARNEK_ENCODE_TOOL;
constexpr const char* kMinimal = VARNEK_MINIMAL_EXAMPLE;
#else
constexpr const char* kTool = nullptr;
constexpr const char* kMinimal = nullptr;
#endif

// The program name found on PATH, or empty.
inline std::string OnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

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
        if (!dir_.empty() && !getenv("VARNEK_KEEP_TEST_FILES")) std::system(("rm -rf '" + dir_ + "'").c_str());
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
            // Groups and group before the user: after setuid neither is allowed.
            if (run_as_ >= 0 && (setgroups(0, nullptr) != 0 || setgid(run_as_) != 0 || setuid(run_as_) != 0))
                _exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        return pid;
    }

    // Starts the program with a terminal as standard input and error
    // (*master is the other side, the caller's to close); standard output
    // goes to stdout.txt.
    pid_t SpawnOnTerminal(const std::vector<std::string>& args, int* master) {
        int slave = -1;
        *master = -1;
        if (openpty(master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            dup2(slave, 0);
            dup2(slave, 2);
            const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(*master);
            std::vector<char*> argv = {const_cast<char*>(kTool)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kTool, argv.data());
            _exit(127);
        }
        close(slave);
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
    int run_as_ = -1;  // user and group id Spawn runs the program as (-1: ours)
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

inline VideoCodes ReadVideoCodes(const std::string& path) {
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

// Sample i of the first channel, as a float, for the sample formats the
// decoders of these tests give; NaN for others.
inline float FirstChannelSample(const AVFrame* f, int i) {
    const int ch = f->ch_layout.nb_channels;
    switch (f->format) {
        case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float*>(f->extended_data[0])[i];
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(f->extended_data[0])[i * ch];
        case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(f->extended_data[0])[i] / 32768.0f;
        case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(f->extended_data[0])[i * ch] / 32768.0f;
        case AV_SAMPLE_FMT_S32P: return reinterpret_cast<const int32_t*>(f->extended_data[0])[i] / 2147483648.0f;
        case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(f->extended_data[0])[i * ch] / 2147483648.0f;
        default: return NAN;
    }
}

inline AudioSummary ReadAudio(const std::string& path) {
    AudioSummary a;
    MediaInfo info;
    if (!ReadMediaInfo(path, &info)) return a;
    const StreamInfo* s = info.First(AVMEDIA_TYPE_AUDIO);
    if (!s) return a;
    int64_t samples = 0, crossings = 0;
    double last_sound_s = -1;
    int sign = 0;  // of the last sample clear of the noise floor, so that a coder's hiss is no crossing
    for (const FramePtr& f : DecodeStream(path, s->index)) {
        a.rate = f->sample_rate;
        a.channels = f->ch_layout.nb_channels;
        for (int i = 0; i < f->nb_samples; ++i) {
            const float x = FirstChannelSample(f.get(), i);
            if (std::isnan(x)) break;
            const double t = static_cast<double>(samples + i) / f->sample_rate;
            if (std::fabs(x) > 0.05f) {
                if (a.first_sound_s < 0) a.first_sound_s = t;
                last_sound_s = t;
            }
            if (std::fabs(x) < 0.01f) continue;
            const int now = x < 0 ? -1 : 1;
            if (a.first_sound_s >= 0 && sign != 0 && now != sign) ++crossings;
            sign = now;
        }
        samples += f->nb_samples;
    }
    if (a.rate > 0) a.seconds = static_cast<double>(samples) / a.rate;
    if (a.first_sound_s >= 0 && last_sound_s > a.first_sound_s) a.hz = crossings / 2.0 / (last_sound_s - a.first_sound_s);
    return a;
}

// Frame numbers 0, 1, 2, ... without gap or repeat.
inline ::testing::AssertionResult CountsUp(const std::vector<uint32_t>& codes) {
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] != i)
            return ::testing::AssertionFailure() << "picture " << i << " carries frame number " << codes[i];
    return ::testing::AssertionSuccess();
}

// Frame numbers that only grow (pictures may be dropped or repeated).
inline ::testing::AssertionResult NeverBack(const std::vector<uint32_t>& codes) {
    for (size_t i = 1; i < codes.size(); ++i)
        if (codes[i] < codes[i - 1])
            return ::testing::AssertionFailure()
                   << "picture " << i << " carries " << codes[i] << " after " << codes[i - 1];
    return ::testing::AssertionSuccess();
}

// A source file for the conversions: pictures with the frame number
// blocks (and a white block in the top left corner, to see a turn) and a
// tone as PCM, in the container path names.
struct SourcePlan {
    AVCodecID codec = AV_CODEC_ID_MPEG4;
    AVPixelFormat pix_fmt = AV_PIX_FMT_YUV420P;  // NV12 and YUV420P are pushed as they are, RGB24 converted
    int width = 320, height = 240;
    AVRational fps{25, 1};
    int frames = 50;
    AVRational sar{0, 1};  // 0: square pixels
    double audio_seconds = 2.0;
    double audio_delay = 0;  // seconds the sound starts after the pictures (before, when negative)
    int rate = 44100, channels = 2;
    // Beeps: 50 ms of tone at each whole second of the sound's time stamps,
    // silence between; otherwise a steady 440 Hz tone.
    bool beeps = false;
    double jump_at = -1;    // seconds of sound after which its time stamps jump
    double jump_by = 0;     // seconds, ahead (a gap) or back (an overlap)
    double rotation = 0;    // display matrix, degrees anticlockwise as FFmpeg counts
    std::vector<std::pair<std::string, std::string>> tags;  // container tags
    std::string audio_language;
    // Each picture's time stamp in milliseconds (frames is then its size),
    // for sources of uneven rate; empty: picture i at i / fps.
    std::vector<int64_t> picture_ms;
    bool with_audio = true;  // false: no audio stream at all
};

inline bool MakeSource(const std::string& path, const SourcePlan& plan, std::string* error) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0) return *error = "context", false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> out(oc, [](AVFormatContext* c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    const int width = plan.width, height = plan.height, rate = plan.rate;
    const int frames = plan.picture_ms.empty() ? plan.frames : static_cast<int>(plan.picture_ms.size());
    const AVCodec* venc = avcodec_find_encoder(plan.codec);
    const AVCodec* aenc = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    if (!venc || !aenc) return *error = "encoder", false;
    CodecContextPtr vc(avcodec_alloc_context3(venc)), ac(avcodec_alloc_context3(aenc));
    vc->width = width;
    vc->height = height;
    vc->pix_fmt = plan.pix_fmt;
    vc->time_base = plan.picture_ms.empty() ? av_inv_q(plan.fps) : AVRational{1, 1000};
    vc->framerate = plan.fps;
    vc->bit_rate = 2000000;
    vc->gop_size = 10;
    if (plan.sar.num) vc->sample_aspect_ratio = plan.sar;
    ac->sample_rate = rate;
    ac->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ac->ch_layout, plan.channels);
    ac->time_base = AVRational{1, rate};
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) {
        vc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (plan.codec == AV_CODEC_ID_VP9) {  // the fastest setting: these sources are for reading frame numbers
        av_opt_set(vc->priv_data, "deadline", "realtime", 0);
        av_opt_set_int(vc->priv_data, "cpu-used", 8, 0);
    }
    if (avcodec_open2(vc.get(), venc, nullptr) < 0 || (plan.with_audio && avcodec_open2(ac.get(), aenc, nullptr) < 0))
        return *error = "open encoders", false;
    AVStream* vs = avformat_new_stream(oc, nullptr);
    AVStream* as = plan.with_audio ? avformat_new_stream(oc, nullptr) : nullptr;
    avcodec_parameters_from_context(vs->codecpar, vc.get());
    vs->time_base = vc->time_base;
    vs->avg_frame_rate = plan.fps;
    vs->sample_aspect_ratio = vc->sample_aspect_ratio;
    if (as) {
        avcodec_parameters_from_context(as->codecpar, ac.get());
        as->time_base = ac->time_base;
    }
    if (plan.rotation != 0) {
        uint8_t* m = av_stream_new_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (!m) return *error = "side data", false;
        av_display_rotation_set(reinterpret_cast<int32_t*>(m), plan.rotation);
    }
    for (const auto& kv : plan.tags) av_dict_set(&oc->metadata, kv.first.c_str(), kv.second.c_str(), 0);
    if (as && !plan.audio_language.empty()) av_dict_set(&as->metadata, "language", plan.audio_language.c_str(), 0);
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
    pic->format = plan.pix_fmt;
    av_frame_get_buffer(rgb.get(), 0);
    av_frame_get_buffer(pic.get(), 0);
    SwsPtr sws(sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, plan.pix_fmt, SWS_POINT, nullptr,
                              nullptr, nullptr));
    const double fps = av_q2d(plan.fps);
    const int64_t total_samples = plan.with_audio ? static_cast<int64_t>(plan.audio_seconds * rate) : 0;
    const int64_t jump_sample = plan.jump_at >= 0 ? static_cast<int64_t>(plan.jump_at * rate) : -1;
    int64_t sample = 0;
    FramePtr pcm(av_frame_alloc());
    for (int i = 0; i < frames || sample < total_samples; ++i) {
        if (i < frames) {
            av_frame_make_writable(rgb.get());
            for (int y = 0; y < height; ++y) memset(rgb->data[0] + y * rgb->linesize[0], 96 + (i % 8) * 8, width * 3);
            const int band = varnek_encode::FrameCodeBandHeight(height);
            for (int y = band; y < band + height / 6; ++y)
                memset(rgb->data[0] + y * rgb->linesize[0], 255, width / 6 * 3);  // the corner mark, below the band
            for (int bit = 0; bit < varnek_encode::kFrameCodeBits; ++bit) {
                const varnek_encode::CodeRect r = varnek_encode::FrameCodeBlock(width, height, bit);
                const uint8_t v = (i >> (varnek_encode::kFrameCodeBits - 1 - bit)) & 1 ? 255 : 0;
                for (int y = r.y; y < r.y + r.h; ++y) memset(rgb->data[0] + y * rgb->linesize[0] + r.x * 3, v, r.w * 3);
            }
            av_frame_make_writable(pic.get());
            sws_scale(sws.get(), rgb->data, rgb->linesize, 0, height, pic->data, pic->linesize);
            pic->pts = plan.picture_ms.empty() ? i : plan.picture_ms[static_cast<size_t>(i)];
            avcodec_send_frame(vc.get(), pic.get());
            drain(vc.get(), vs);
        }
        // Sound up to the time of the next picture.
        const int64_t due = std::min<int64_t>(total_samples, static_cast<int64_t>((i + 1) / fps * rate));
        while (sample < due) {
            int n = static_cast<int>(std::min<int64_t>(rate / 50, due - sample));
            if (jump_sample > sample && sample + n > jump_sample) n = static_cast<int>(jump_sample - sample);
            const int64_t shift = jump_sample >= 0 && sample >= jump_sample ? std::llround(plan.jump_by * rate) : 0;
            const int64_t pts = sample + std::llround(plan.audio_delay * rate) + shift;
            av_frame_unref(pcm.get());
            pcm->format = AV_SAMPLE_FMT_S16;
            pcm->sample_rate = rate;
            av_channel_layout_default(&pcm->ch_layout, plan.channels);
            pcm->nb_samples = n;
            av_frame_get_buffer(pcm.get(), 0);
            auto* s16 = reinterpret_cast<int16_t*>(pcm->data[0]);
            for (int k = 0; k < n; ++k) {
                double v;
                if (plan.beeps) {
                    const int64_t at = pts + k;  // the beeps follow the time stamps
                    const int64_t in_second = ((at % rate) + rate) % rate;
                    v = in_second < rate / 20 ? 16000 * std::sin(2 * M_PI * 1000.0 * in_second / rate) : 0.0;
                } else {
                    v = 8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(sample + k) / rate);
                }
                for (int ch = 0; ch < plan.channels; ++ch) s16[plan.channels * k + ch] = static_cast<int16_t>(v);
            }
            pcm->pts = pts;
            sample += n;
            avcodec_send_frame(ac.get(), pcm.get());
            drain(ac.get(), as);
        }
    }
    avcodec_send_frame(vc.get(), nullptr);
    drain(vc.get(), vs);
    if (as) {
        avcodec_send_frame(ac.get(), nullptr);
        drain(ac.get(), as);
    }
    if (av_write_trailer(oc) < 0) return *error = "trailer", false;
    return true;
}

inline bool MakeSource(const std::string& path, AVCodecID codec_id, AVPixelFormat pix_fmt, int width, int height,
                       int fps, int frames, double audio_seconds, double audio_delay, std::string* error) {
    SourcePlan s;
    s.codec = codec_id;
    s.pix_fmt = pix_fmt;
    s.width = width;
    s.height = height;
    s.fps = AVRational{fps, 1};
    s.frames = frames;
    s.audio_seconds = audio_seconds;
    s.audio_delay = audio_delay;
    return MakeSource(path, s, error);
}

inline std::vector<std::vector<uint8_t>> PayloadsOf(const std::string& path, AVMediaType type) {
    MediaInfo info;
    std::vector<std::vector<uint8_t>> out;
    if (!ReadMediaInfo(path, &info) || !info.First(type)) return out;
    const int index = info.First(type)->index;
    for (const PacketPtr& p : ReadAllPackets(path))
        if (p->stream_index == index) out.emplace_back(p->data, p->data + p->size);
    return out;
}

}  // namespace varnek::test
