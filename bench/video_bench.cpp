// Video throughput of the library against a direct pipeline with the same
// encoder settings, and the cost of the picture conversion alone.
//
//   varnek_video_bench [frames]             all cores
//   taskset -c 0,1 varnek_video_bench       two cores
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "direct_pipeline.h"
#include "instance/encoder_instance.h"
#include "varnek/varnek.h"
#include "video/frame_ring.h"
#include "video/picture_conversion.h"

using namespace varnek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFps = 30;
constexpr int kBitrateKbps = 4000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Moving gradients in all three channels, eight pictures cycled.
std::vector<std::vector<uint8_t>> MakeFrames(int w, int h) {
    std::vector<std::vector<uint8_t>> frames(8, std::vector<uint8_t>(size_t(w) * h * 4));
    for (int f = 0; f < 8; ++f) {
        uint8_t* p = frames[f].data();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, p += 4) {
                p[0] = uint8_t((x + 3 * f) * 255 / w);
                p[1] = uint8_t((y + 5 * f) * 255 / h);
                p[2] = uint8_t(128 + 100 * std::sin((x + y + 7 * f) / 40.0));
                p[3] = 255;
            }
    }
    return frames;
}

// The x264 tuning the library gives libx264, in the form libx264 takes it
// (the library renames the same way), so that the direct pipeline encodes
// alike; the run checks it with VARNEK_BENCH_VERBOSE=1 (x264's option line).
std::vector<std::pair<std::string, std::string>> X264BenchOptions(int threads) {
    return {{"coder", "cavlc"},     {"flags", "-loop"},    {"cmp", "chroma"},      {"partitions", "none"},
            {"motion-est", "dia"},  {"subq", "0"},         {"me_range", "16"},     {"sc_threshold", "0"},
            {"i_qfactor", "0.71"},  {"b_strategy", "0"},   {"qcomp", "0.6"},       {"qmin", "0"},
            {"qmax", "69"},         {"qdiff", "4"},        {"bf", "0"},            {"refs", "1"},
            {"trellis", "0"},       {"weightp", "none"},   {"direct-pred", "spatial"}, {"aq-mode", "none"},
            {"b-pyramid", "none"},  {"mixed-refs", "0"},   {"weightb", "0"},       {"8x8dct", "0"},
            {"fast-pskip", "1"},    {"mbtree", "0"},       {"threads", std::to_string(threads)},
            {"g", std::to_string(kFps)}, {"keyint_min", std::to_string(kFps)}, {"x264-params", "no-deblock=1"}};
}

int CpuCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return int(std::thread::hardware_concurrency());
}

struct LibraryRun {
    double seconds = -1;
    // Time inside apiEncoderPushVideo: while ring slots are still being
    // touched for the first time, and once the ring has wrapped.
    double cold_push_seconds = 0, warm_push_seconds = 0;
    int cold_pushes = 0, warm_pushes = 0;
    // With compare_copy: one plain copy of the picture after each push, timed
    // alike, as the unit of the push cost under the same load.
    double cold_copy_seconds = 0, warm_copy_seconds = 0;
};

LibraryRun RunLibrary(int w, int h, int mode, const std::vector<std::vector<uint8_t>>& frames, int count,
                      const std::string& path, bool compare_copy = false) {
    std::vector<uint8_t> scratch(compare_copy ? frames[0].size() : 0);
    LibraryRun run;
    const auto t0 = Clock::now();
    VarnekHandle hd = apiEncoderCreate();
    apiEncoderSetImageSize(hd, w, h);
    apiEncoderSetImageFormat(hd, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(hd, w, h);
    apiEncoderSetOutputPath(hd, path.c_str());
    apiEncoderSetFps(hd, kFps);
    apiEncoderSetVideoBitrate(hd, kBitrateKbps);
    apiEncoderSetVideoPktPushMode(hd, mode);
    if (apiEncoderEncode(hd) != 1) {
        apiEncoderClose(hd);
        return run;
    }
    EncoderInstance* inst = FromHandle(hd);
    for (int i = 0; i < count; ++i) {
        // Throughput, not drops: keep the ring from overflowing.
        if (mode == 1)
            while (FrameRingCount(inst->video->frame_ring) >= inst->video->frame_ring->slot_count - 1)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto& f = frames[i % frames.size()];
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, w, h, w * 4, const_cast<uint8_t*>(f.data()), int32_t(f.size())};
        const auto p0 = Clock::now();
        if (apiEncoderPushVideo(hd, &d, int64_t(i) * 1000 / kFps) != 1) {
            std::fprintf(stderr, "push failed\n");
            break;
        }
        const double spent = Seconds(p0);
        double copied = 0;
        if (compare_copy) {
            const auto c0 = Clock::now();
            std::memcpy(scratch.data(), f.data(), f.size());
            copied = Seconds(c0);
        }
        if (mode == 1 && i >= inst->video->frame_ring->slot_count) {
            run.warm_push_seconds += spent;
            run.warm_copy_seconds += copied;
            ++run.warm_pushes;
        } else {
            run.cold_push_seconds += spent;
            run.cold_copy_seconds += copied;
            ++run.cold_pushes;
        }
    }
    apiEncodePushVideoTrailer(hd);
    while (apiEncodeIsDone(hd) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    apiEncoderClose(hd);
    run.seconds = Seconds(t0);
    return run;
}

double ConversionMs(int in_w, int in_h, int out_w, int out_h, int32_t code) {
    EncoderInstance inst;
    inst.snapshot.src_width = in_w;
    inst.snapshot.src_height = in_h;
    inst.snapshot.src_pix_fmt = AV_PIX_FMT_BGRA;
    inst.snapshot.out_width = out_w;
    inst.snapshot.out_height = out_h;
    inst.snapshot.out_pix_fmt = AV_PIX_FMT_YUV420P;
    AllocPackedPicture(&inst.video->enc_frame, AV_PIX_FMT_YUV420P, out_w, out_h);
    auto frames = MakeFrames(in_w, in_h);
    const int n = 100;
    VideoFrameDesc d{code, in_w, in_h, in_w * 4, nullptr, in_w * in_h * 4};
    d.data = frames[0].data();
    SwscalePicture_Varnek(inst.video.get(), &d);  // builds the scaler outside the timing
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        d.data = frames[i % frames.size()].data();
        if (SwscalePicture_Varnek(inst.video.get(), &d) != 1) return -1;
    }
    return Seconds(t0) * 1000 / n;
}

}  // namespace

int main(int argc, char** argv) {
    // Both sides alike: no encoder statistics, none of the per-packet traces.
    av_log_set_level(std::getenv("VARNEK_BENCH_VERBOSE") ? AV_LOG_INFO : AV_LOG_QUIET);
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const int cpus = CpuCount();
    std::printf("video throughput, %d frames at %d fps, %d kbit/s, libx264, %d cores usable\n", count, kFps,
                kBitrateKbps, cpus);
    std::printf("%-10s %10s %10s %10s %8s %8s %s\n", "size", "direct", "lib mode0", "lib mode1", "ratio0",
                "ratio1", "mode1 push, in frame copies: first use of a slot / ring wrapped");
    for (auto [w, h] : {std::pair{1920, 1080}, {1280, 720}}) {
        const auto frames = MakeFrames(w, h);
        DirectSettings s;
        s.width = w;
        s.height = h;
        s.fps = kFps;
        s.bit_rate = int64_t{kBitrateKbps} * 1000;
        s.x264_options = X264BenchOptions(cpus);
        // Best of three interleaved rounds: the machine is shared.
        double fd = 0, f0 = 0, f1 = 0;
        for (int round = 0; round < 3; ++round) {
            fd = std::max(fd, count / RunDirectPipeline(s, frames, count, dir + "/varnek_bench_direct.mp4"));
            f0 = std::max(f0, count / RunLibrary(w, h, 0, frames, count, dir + "/varnek_bench_mode0.mp4").seconds);
            f1 = std::max(f1, count / RunLibrary(w, h, 1, frames, count, dir + "/varnek_bench_mode1.mp4").seconds);
        }
        const LibraryRun cost = RunLibrary(w, h, 1, frames, count, dir + "/varnek_bench_mode1.mp4", true);
        const auto ratio = [](double push, double copy) { return copy > 0 ? push / copy : 0.0; };
        std::printf("%4dx%-5d %7.1f fps %7.1f fps %7.1f fps %8.3f %8.3f %.2f (%d pushes) / %.2f (%d pushes)\n", w,
                    h, fd, f0, f1, f0 / fd, f1 / fd, ratio(cost.cold_push_seconds, cost.cold_copy_seconds),
                    cost.cold_pushes, ratio(cost.warm_push_seconds, cost.warm_copy_seconds), cost.warm_pushes);
    }
    std::printf("conversion alone (ms per frame)\n");
    std::printf("  libyuv 1920x1080 BGRA -> YUV420P        %.3f\n", ConversionMs(1920, 1080, 1920, 1080, 1005));
    std::printf("  scaler 1920x1080 BGRA -> 1280x720 YUV420P %.3f\n", ConversionMs(1920, 1080, 1280, 720, 1005));
    std::printf("  scaler 1920x1080 BGRA -> YUV420P (code 1000) %.3f\n", ConversionMs(1920, 1080, 1920, 1080, 1000));
    std::printf("  libyuv 1280x720 BGRA -> YUV420P         %.3f\n", ConversionMs(1280, 720, 1280, 720, 1005));
    return 0;
}
