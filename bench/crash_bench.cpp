// Crash-safe recording: recording throughput with the setting on against
// off, and the finishing step's time per GB of output.
//
//   varnek_crash_bench [frames] [finish_mb]     all cores
//   taskset -c 0,1 varnek_crash_bench           two cores
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance/encoder_instance.h"
#include "base/ffmpeg.h"
#include "output/crash_safe.h"
#include "output/mp4_finish.h"
#include "output/mp4_inplace.h"
#include "varnek/varnek.h"

using namespace varnek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kBitrateKbps = 6000;
constexpr int kRate = 44100, kChannels = 2;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Processor time of the whole process (every thread), user and system: on a
// shared machine it moves far less than the wall clock.
double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::vector<uint8_t>> MakeFrames() {
    std::vector<std::vector<uint8_t>> frames(8, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4));
    for (int f = 0; f < 8; ++f) {
        uint8_t* p = frames[f].data();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x, p += 4) {
                p[0] = uint8_t((x + 3 * f) * 255 / kWidth);
                p[1] = uint8_t((y + 5 * f) * 255 / kHeight);
                p[2] = uint8_t(128 + 100 * std::sin((x + y + 7 * f) / 40.0));
                p[3] = 255;
            }
    }
    return frames;
}

struct Run {
    double push_seconds = -1;  // start to the last push: the recording itself
    double cpu_seconds = 0;    // processor time from the start to the writers done, finishing left out
    double end_seconds = 0;    // end marks to apiEncodeIsDone: drain, trailer, finishing
    int64_t bytes = 0;
};

// 720p BGRA and 44.1 kHz stereo pushed as fast as the library takes them,
// the host thread keeping both media level.
Run Record(const std::vector<std::vector<uint8_t>>& frames, int count, const std::string& path, int interval_ms) {
    Run run;
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetImageSize(h, kWidth, kHeight);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, kWidth, kHeight);
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetFps(h, kFps);
    apiEncoderSetVideoBitrate(h, kBitrateKbps);
    apiEncoderSetAudioSrcContext(h, kChannels, kRate, 16);
    apiEncoderSetAudioBitrate(h, 128);
    if (interval_ms) apiEncoderSetCrashSafe(h, interval_ms);
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    if (apiEncoderEncode(h) != 1) {
        apiEncoderClose(h);
        return run;
    }
    std::vector<int16_t> pcm(kRate / kFps * kChannels);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(3000 * std::sin(i * 0.05));
    for (int i = 0; i < count; ++i) {
        const auto& f = frames[i % frames.size()];
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, const_cast<uint8_t*>(f.data()),
                         int32_t(f.size())};
        AudioBufferDesc a{reinterpret_cast<uint8_t*>(pcm.data()), int32_t(pcm.size() * 2)};
        if (apiEncoderPushVideo(h, &d, int64_t(i) * 1000 / kFps) != 1 || apiEncoderPushAudio(h, &a) != 1) {
            std::fprintf(stderr, "push failed\n");
            break;
        }
    }
    run.push_seconds = Seconds(t0);
    const auto t1 = Clock::now();
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    // The processor time up to the writers' end, before any finishing.
    EncoderInstance* inst = FromHandle(h);
    while (!inst->video->Done() || !inst->audio->Done())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    run.cpu_seconds = CpuSeconds() - c0;
    while (apiEncodeIsDone(h) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.end_seconds = Seconds(t1);
    apiEncoderClose(h);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fseek(f, 0, SEEK_END);
        run.bytes = std::ftell(f);
        std::fclose(f);
    }
    return run;
}

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// A fragmented MP4 of about `bytes`: the packets of a short recording
// repeated with time stamps running on, written as a crash-safe recording
// writes them.
bool MakeFragmented(const std::string& clip, const std::string& path, int64_t bytes) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, clip.c_str(), nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, InputCloser> in(raw);
    std::vector<PacketPtr> packets;
    for (PacketPtr p(av_packet_alloc()); av_read_frame(in.get(), p.get()) >= 0; p.reset(av_packet_alloc()))
        packets.push_back(std::move(p));
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) < 0) return false;
    OutputContextPtr out(oc);
    std::vector<int64_t> span(in->nb_streams, 0);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* os = avformat_new_stream(oc, nullptr);
        avcodec_parameters_copy(os->codecpar, in->streams[i]->codecpar);
        os->codecpar->codec_tag = 0;
        os->time_base = in->streams[i]->time_base;
    }
    std::vector<int64_t> first(in->nb_streams, INT64_MAX);
    for (const auto& p : packets) {
        span[p->stream_index] = std::max(span[p->stream_index], p->dts + p->duration);
        first[p->stream_index] = std::min(first[p->stream_index], p->dts);
    }
    for (unsigned i = 0; i < in->nb_streams; ++i) span[i] -= first[i];
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    CrashSafeOutput safe(1000);
    AVDictionary* opts = nullptr;
    safe.PrepareHeader(oc, &opts);
    const int r = avformat_write_header(oc, &opts);
    av_dict_free(&opts);
    if (r < 0) return false;
    PacketPtr copy(av_packet_alloc());
    for (int64_t round = 0; avio_tell(oc->pb) < bytes; ++round) {
        for (const auto& p : packets) {
            av_packet_ref(copy.get(), p.get());
            const int64_t shift = round * span[p->stream_index];
            copy->pts += shift;
            copy->dts += shift;
            av_packet_rescale_ts(copy.get(), in->streams[p->stream_index]->time_base,
                                 oc->streams[p->stream_index]->time_base);
            if (av_interleaved_write_frame(oc, copy.get()) < 0) return false;
        }
    }
    return av_write_trailer(oc) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(std::getenv("VARNEK_BENCH_VERBOSE") ? AV_LOG_INFO : AV_LOG_QUIET);
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const int64_t finish_mb = argc > 2 ? std::atoll(argv[2]) : 512;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const auto frames = MakeFrames();

    std::printf("recording throughput, %d frames of %dx%d BGRA at %d fps, %d kbit/s, with 44.1 kHz stereo\n", count,
                kWidth, kHeight, kFps, kBitrateKbps);
    std::printf("%-5s %12s %12s %8s %12s %12s %8s %10s %10s\n", "file", "off", "on (1 s)", "ratio", "cpu ms/f off",
                "cpu ms/f on", "ratio", "end off", "end on");
    for (const char* ext : {"mp4", "mkv", "ts"}) {
        // Best of six interleaved rounds: the machine is shared.
        double off = 0, on = 0, end_off = 1e9, end_on = 1e9, cpu_off = 1e9, cpu_on = 1e9;
        for (int round = 0; round < 6; ++round) {
            // Alternate which goes first, so that neither gains from the order.
            Run a, b;
            if (round % 2 == 0) {
                a = Record(frames, count, dir + "/varnek_crash_bench_off." + ext, 0);
                b = Record(frames, count, dir + "/varnek_crash_bench_on." + ext, 1000);
            } else {
                b = Record(frames, count, dir + "/varnek_crash_bench_on." + ext, 1000);
                a = Record(frames, count, dir + "/varnek_crash_bench_off." + ext, 0);
            }
            if (a.push_seconds <= 0 || b.push_seconds <= 0) return 1;
            off = std::max(off, count / a.push_seconds);
            on = std::max(on, count / b.push_seconds);
            end_off = std::min(end_off, a.end_seconds);
            end_on = std::min(end_on, b.end_seconds);
            cpu_off = std::min(cpu_off, a.cpu_seconds * 1000 / count);
            cpu_on = std::min(cpu_on, b.cpu_seconds * 1000 / count);
        }
        // Throughput from processor time: frames per processor second, on / off.
        std::printf("%-5s %8.1f fps %8.1f fps %8.3f %12.2f %12.2f %8.3f %8.3f s %8.3f s\n", ext, off, on, on / off,
                    cpu_off, cpu_on, cpu_off / cpu_on, end_off, end_on);
    }

    // The finishing step alone, on a fragmented file written just before it
    // (in the page cache, as at the end of a recording): in place, the
    // default, and the remux that the front index (or a fall-back) takes.
    const std::string clip = dir + "/varnek_crash_bench_on.mp4";
    const std::string big = dir + "/varnek_crash_bench_fragmented.mp4";
    Record(frames, std::min(count, 150), clip, 0);
    if (!MakeFragmented(clip, big, finish_mb << 20)) return 1;
    auto t0 = Clock::now();
    const InPlaceResult in_place = FinishMp4InPlace(big);
    const double in_place_s = Seconds(t0);
    if (!in_place.ok()) {
        std::fprintf(stderr, "finishing in place failed at %s: %s\n", InPlaceStepName(in_place.failed),
                     in_place.why.c_str());
        return 1;
    }
    // VARNEK_BENCH_KEEP: the file finished in place stays, for other readers.
    const std::string remuxed = std::getenv("VARNEK_BENCH_KEEP") ? dir + "/varnek_crash_bench_remuxed.mp4" : big;
    if (!MakeFragmented(clip, remuxed, finish_mb << 20)) return 1;
    t0 = Clock::now();
    const FinishResult r = FinishFragmentedMp4(remuxed, "mp4");
    const double s = Seconds(t0);
    if (!r.ok()) {
        std::fprintf(stderr, "finishing failed at %s\n", FinishStepName(r.failed));
        return 1;
    }
    std::printf("finishing %.0f MB in place: %.2f ms, %.1f KB of index added (the only extra disk)\n",
                in_place.bytes / 1048576.0, in_place_s * 1000, in_place.index_bytes / 1024.0);
    std::printf("finishing %.0f MB by the remux: %.2f s, %.2f s per GB, a copy of the whole file (index to the"
                " front, fdatasync, rename)\n",
                r.bytes / 1048576.0, s, s / (r.bytes / 1073741824.0));
    for (const char* name : {"off.mp4", "on.mp4", "off.mkv", "on.mkv", "off.ts", "on.ts", "remuxed.mp4"})
        unlink((dir + "/varnek_crash_bench_" + name).c_str());
    if (!std::getenv("VARNEK_BENCH_KEEP")) unlink(big.c_str());
    return 0;
}
