// Video throughput of the library against a direct pipeline with the same
// encoder settings, the cost of a push in push mode 1, the memory push mode 1
// holds, and the cost of the picture conversion alone.
//
//   varnek_video_bench [frames] [throughput|memory|all] [rounds]   all cores
//   taskset -c 0,1 varnek_video_bench                               two cores
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include "direct_pipeline.h"
#include "support/lone_stage.h"
#include "instance/encoder_instance.h"
#include "varnek/varnek.h"
#include "video/picture_conversion.h"
#include "video/picture_ring.h"
#include "video/video_ingest.h"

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

// CPU time of the whole process so far, every thread, ended ones included.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Whole-process resident memory.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// What the host holds before it creates an encoder: freed memory of earlier
// runs given back first, so that each run is measured from the same floor.
int64_t HostBaseline() {
    malloc_trim(0);
    return ResidentBytes();
}

// The internals the bench looks at: the push mode 1 ring (pictures waiting,
// capacity, buffers, host bytes copied or converted into it).
PictureRing& Ring(EncoderInstance* inst) { return *inst->video->Ring(); }
int32_t RingCount(EncoderInstance* inst) { return Ring(inst).Count(); }
int32_t RingSlots(EncoderInstance* inst) { return Ring(inst).slot_count(); }

// Holds the encode thread until released() says so, as a starved or
// stalled encoder would be: it blocks when it next hands on a packet.
// Returns once the hold is in place, with the thread that ends it.
std::thread HoldEncoder(EncoderInstance* inst, std::function<bool()> released) {
    std::atomic<bool> holding{false};
    std::thread t([inst, released = std::move(released), &holding] {
        const auto hold = inst->video->HoldQueue();
        holding = true;
        while (!released()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    while (!holding) std::this_thread::yield();
    return t;
}

std::thread StallEncoder(EncoderInstance* inst, double seconds) {
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return HoldEncoder(inst, [until] { return Clock::now() >= until; });
}

struct LibraryRun {
    double seconds = -1;
    // What the run cost the machine, whatever else shares it.
    double cpu_seconds = -1;
    // With compare_copy (push mode 1), the cost of apiEncoderPushVideo in
    // picture copies. Timed: against one plain copy of the same picture next
    // to each push (before and after it in turn, so that neither finds the
    // picture in the cache more often), timed alike: the first push, the
    // pushes that found a spare buffer, and those that had to map one
    // themselves (the ring's maker had none ready).
    double timed_first = 0, timed_reused = 0, timed_made = 0;
    int made = 0;
    // Counted: bytes the ring copied per push over the picture's bytes, the
    // most for one push and the mean.
    double counted_most = 0, counted_mean = 0;
    int32_t buffers = 0;  // ring buffers held after the last push
};

// A started BGRA instance of the bench's settings; null when the start failed.
VarnekHandle StartBgra(int w, int h, int mode, const std::string& path) {
    VarnekHandle hd = apiEncoderCreate();
    apiEncoderSetImageSize(hd, w, h);
    apiEncoderSetImageFormat(hd, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(hd, w, h);
    apiEncoderSetOutputPath(hd, path.c_str());
    apiEncoderSetFps(hd, kFps);
    apiEncoderSetVideoBitrate(hd, kBitrateKbps);
    apiEncoderSetVideoPktPushMode(hd, mode);
    if (apiEncoderEncode(hd) == 1) return hd;
    apiEncoderClose(hd);
    return nullptr;
}

// Pushes one of the bench's BGRA pictures as frame number frame; false, said
// on stderr, when the library refuses it.
bool PushBgra(VarnekHandle hd, const std::vector<uint8_t>& f, int w, int h, int64_t frame) {
    VideoFrameDesc d{VARNEK_IMAGE_BGRA, w, h, w * 4, const_cast<uint8_t*>(f.data()), int32_t(f.size())};
    if (apiEncoderPushVideo(hd, &d, frame * 1000 / kFps) == 1) return true;
    std::fprintf(stderr, "push failed\n");
    return false;
}

// Pushes count pictures as fast as the library takes them; in push mode 1
// with at most max_waiting pictures in the ring, so that none is dropped.
// With warm > 0, that many pictures go first, untimed, and the timing starts
// with a running encoder; in push mode 1 they are held in the ring (the
// encoder stalled) and drained, so that the timed pictures find buffers
// already mapped, as in a long recording: what fresh memory costs is the
// difference to a cold run.
LibraryRun RunLibrary(int w, int h, int mode, const std::vector<std::vector<uint8_t>>& frames, int count,
                      const std::string& path, int max_waiting = INT32_MAX, bool compare_copy = false,
                      int warm = 0) {
    std::vector<uint8_t> scratch(compare_copy ? frames[0].size() : 0);
    LibraryRun run;
    auto t0 = Clock::now();
    double cpu0 = CpuSeconds();
    VarnekHandle hd = StartBgra(w, h, mode, path);
    if (!hd) return run;
    EncoderInstance* inst = FromHandle(hd);
    if (warm > 0) {
        warm = mode == 1 ? std::min(warm, RingSlots(inst) - 1) : warm;
        std::atomic<bool> release{false};
        std::thread hold;
        if (mode == 1) hold = HoldEncoder(inst, [&release] { return release.load(); });
        for (int i = 0; i < warm; ++i) {
            if (!PushBgra(hd, frames[i % frames.size()], w, h, i)) break;
        }
        release = true;
        if (hold.joinable()) hold.join();
        while (mode == 1 && RingCount(inst) > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        t0 = Clock::now();
        cpu0 = CpuSeconds();
    }
    double reused_push_s = 0, reused_copy_s = 0, made_push_s = 0, made_copy_s = 0;
    int64_t counted = 0;
    for (int i = 0; i < count; ++i) {
        // Throughput, not drops: keep the ring from overflowing.
        if (mode == 1)
            while (RingCount(inst) >= std::min(max_waiting, RingSlots(inst) - 1))
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto& f = frames[i % frames.size()];
        const auto plain_copy = [&] {
            const auto c0 = Clock::now();
            std::memcpy(scratch.data(), f.data(), f.size());
            return Seconds(c0);
        };
        double copied = compare_copy && i % 2 == 0 ? plain_copy() : 0;
        const int64_t before = compare_copy ? Ring(inst).CopiedBytes() : 0;
        const int64_t made_before = compare_copy ? Ring(inst).ProducerMadeCount() : 0;
        const auto p0 = Clock::now();
        if (!PushBgra(hd, f, w, h, int64_t(warm) + i)) break;
        const double spent = Seconds(p0);
        if (!compare_copy) continue;
        const int64_t bytes = Ring(inst).CopiedBytes() - before;
        const bool made = Ring(inst).ProducerMadeCount() > made_before;
        if (i % 2 == 1) copied = plain_copy();
        (made ? made_push_s : reused_push_s) += spent;
        (made ? made_copy_s : reused_copy_s) += copied;
        run.made += made;
        counted += bytes;
        run.counted_most = std::max(run.counted_most, double(bytes) / f.size());
        if (i == 0) run.timed_first = spent / copied;
    }
    if (compare_copy) {
        run.timed_reused = reused_copy_s > 0 ? reused_push_s / reused_copy_s : 0;
        run.timed_made = made_copy_s > 0 ? made_push_s / made_copy_s : 0;
        run.counted_mean = double(counted) / (double(frames[0].size()) * count);
        run.buffers = Ring(inst).BufferCount();
    }
    apiEncodePushVideoTrailer(hd);
    while (apiEncodeIsDone(hd) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    apiEncoderClose(hd);
    run.seconds = Seconds(t0);
    run.cpu_seconds = CpuSeconds() - cpu0;
    return run;
}

// A recorder's run: pictures pushed in real time, at kFps, for the given
// seconds; with stall_s > 0 the encoder is held for stall_s seconds from
// stall_at on. Memory is the process's resident memory above what it held
// before the encoder was created.
struct RealTimeRun {
    double steady_mb = 0;  // the most while the encoder keeps up (before any stall)
    int32_t most_waiting = 0;
    double peak_mb = 0;
    double back_after_s = -1;  // from the ring's draining until memory is at back_mb or below
    double end_mb = 0;
    int32_t most_buffers = 0, end_buffers = 0;  // the ring's buffers (push mode 1)
    // Push mode 1, the burst run: the pushes in picture copies, on average
    // (against a plain copy timed after each push) and the slowest (against
    // the median copy), and the pushes that mapped a buffer themselves.
    double mean_push_copies = 0, slowest_push_copies = 0;
    // The mean before the stall, during it and while the encoder catches up
    // (both processors busy encoding the backlog).
    double phase_push_copies[3] = {0, 0, 0};
    int64_t producer_made = 0;
    double cpu_ms_per_frame = 0;  // the whole process, start to close
};

RealTimeRun RunRealTime(int w, int h, int mode, const std::vector<std::vector<uint8_t>>& frames, double seconds,
                        double stall_at, double stall_s, const std::string& path, double back_mb = 0) {
    RealTimeRun run;
    const int64_t host = HostBaseline();
    const double cpu0 = CpuSeconds();
    VarnekHandle hd = StartBgra(w, h, mode, path);
    if (!hd) return run;
    EncoderInstance* inst = FromHandle(hd);
    const auto t0 = Clock::now();
    std::thread stall;
    double drained_at = -1;
    const int count = int(seconds * kFps);
    std::vector<double> copies;
    // Timed only in the burst run, so that the steady runs' CPU is the library's.
    const bool time_pushes = mode == 1 && stall_s > 0;
    std::vector<uint8_t> scratch(time_pushes ? frames[0].size() : 0);
    double slowest_push = 0, push_sum = 0, copy_sum = 0;
    double phase_push[3] = {0, 0, 0}, phase_copy[3] = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(i) * 1000000 / kFps));
        const double t = Seconds(t0);
        if (stall_s > 0 && !stall.joinable() && t >= stall_at) stall = StallEncoder(inst, stall_s);
        const int phase = t < stall_at ? 0 : t < stall_at + stall_s ? 1 : 2;
        const auto& f = frames[i % frames.size()];
        // The copy before the push and after it in turn, so that neither
        // finds the picture in the cache more often.
        const auto plain_copy = [&] {
            const auto c0 = Clock::now();
            std::memcpy(scratch.data(), f.data(), f.size());
            copies.push_back(Seconds(c0));
            copy_sum += copies.back();
            phase_copy[phase] += copies.back();
        };
        if (time_pushes && i % 2 == 0) plain_copy();
        const auto p0 = Clock::now();
        if (!PushBgra(hd, f, w, h, i)) break;
        if (time_pushes) {
            const double pushed = Seconds(p0);
            slowest_push = std::max(slowest_push, pushed);
            push_sum += pushed;
            phase_push[phase] += pushed;
            if (i % 2 == 1) plain_copy();
        }
        const double mb = double(ResidentBytes() - host) / 1e6;
        const int32_t waiting = mode == 1 ? RingCount(inst) : 0;
        const int32_t buffers = mode == 1 ? Ring(inst).BufferCount() : 0;
        run.most_buffers = std::max(run.most_buffers, buffers);
        run.end_buffers = buffers;
        if (stall_s <= 0 || t < stall_at) {
            run.steady_mb = std::max(run.steady_mb, mb);
            continue;
        }
        run.end_mb = mb;
        run.most_waiting = std::max(run.most_waiting, waiting);
        run.peak_mb = std::max(run.peak_mb, mb);
        if (drained_at < 0 && t > stall_at + stall_s && waiting <= 2) drained_at = t;
        if (drained_at >= 0 && run.back_after_s < 0 && mb <= back_mb)
            run.back_after_s = t - drained_at;
    }
    if (stall.joinable()) stall.join();
    if (!copies.empty()) {
        std::nth_element(copies.begin(), copies.begin() + copies.size() / 2, copies.end());
        run.slowest_push_copies = slowest_push / copies[copies.size() / 2];
        run.mean_push_copies = push_sum / copy_sum;
        for (int k = 0; k < 3; ++k) run.phase_push_copies[k] = phase_copy[k] > 0 ? phase_push[k] / phase_copy[k] : 0;
        run.producer_made = Ring(inst).ProducerMadeCount();
    }
    apiEncodePushVideoTrailer(hd);
    while (apiEncodeIsDone(hd) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    apiEncoderClose(hd);
    run.cpu_ms_per_frame = (CpuSeconds() - cpu0) * 1000 / count;
    return run;
}

// The video stage alone (no encoder instance, no output opened), enough for
// the conversion.
struct ConversionStage : test::LoneVideoStage {
    ConversionStage(int in_w, int in_h, int out_w, int out_h) {
        running = 1;
        snapshot.src_width = in_w;
        snapshot.src_height = in_h;
        snapshot.src_pix_fmt = AV_PIX_FMT_BGRA;
        snapshot.out_width = out_w;
        snapshot.out_height = out_h;
        snapshot.out_pix_fmt = AV_PIX_FMT_YUV420P;
        video.OpenEncodeFrame();
    }
};

double ConversionMs(int in_w, int in_h, int out_w, int out_h, int32_t code) {
    ConversionStage stage(in_w, in_h, out_w, out_h);
    VideoState* video = &stage.video;
    auto frames = MakeFrames(in_w, in_h);
    const int n = 100;
    VideoFrameDesc d{code, in_w, in_h, in_w * 4, nullptr, in_w * in_h * 4};
    d.data = frames[0].data();
    SwscalePicture_Varnek(video, &d);  // builds the scaler outside the timing
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        d.data = frames[i % frames.size()].data();
        if (SwscalePicture_Varnek(video, &d) != 1) return -1;
    }
    return Seconds(t0) * 1000 / n;
}

// The BGRA fast path at the output size against libyuv's one call over the
// picture and a plain copy of it, in turn on the same pictures, so that the
// machine's moods fall on all three alike. Milliseconds per frame.
struct ConversionRun {
    double fast_ms, libyuv_ms, copy_ms;
};

ConversionRun ConversionAgainstLibyuv(int w, int h) {
    ConversionStage stage(w, h, w, h);
    VideoState* video = &stage.video;
    const AVFrame* f = video->enc_frame.frame.get();
    auto frames = MakeFrames(w, h);
    std::vector<uint8_t> copy(frames[0].size());
    VideoFrameDesc d{1005, w, h, w * 4, nullptr, w * h * 4};
    ConversionRun run{0, 0, 0};
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        d.data = frames[i % frames.size()].data();
        auto t0 = Clock::now();
        if (SwscalePicture_Varnek(video, &d) != 1) return ConversionRun{-1, -1, -1};
        run.fast_ms += Seconds(t0);
        const uint8_t* other = frames[(i + 3) % frames.size()].data();
        t0 = Clock::now();
        libyuv::ARGBToI420(other, w * 4, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                           f->linesize[2], w, h);
        run.libyuv_ms += Seconds(t0);
        t0 = Clock::now();
        std::memcpy(copy.data(), frames[(i + 6) % frames.size()].data(), copy.size());
        run.copy_ms += Seconds(t0);
    }
    for (double* ms : {&run.fast_ms, &run.libyuv_ms, &run.copy_ms}) *ms *= 1000.0 / n;
    return run;
}

// What the ring's fresh memory costs on this machine, through the ring's own
// allocation (one thread, no maker): mapping and faulting in as many buffers
// as the run ahead held, laid out as a 4:2:0 picture of the output size
// fills them, then unmapping them; and a plain copy of the picture beside it.
// Neither push mode 0 nor a ring already mapped pays this, so it bounds what
// the run ahead can reach wherever no processor is idle, and no spare made
// ahead can keep up with a host that pushes faster than memory comes.
struct FreshMemoryRun {
    double map_ms = -1, unmap_ms = -1, copy_ms = -1;  // per buffer, per picture
};

FreshMemoryRun FreshMemory(int w, int h, const std::vector<std::vector<uint8_t>>& frames, int buffers) {
    FreshMemoryRun run;
    PictureRing::Options options;
    options.touched_bytes = int64_t{kRingSlotHeader} + int64_t{w} * h + 2 * int64_t{(w + 1) / 2} * ((h + 1) / 2);
    auto ring = PictureRing::Create(w * h * 4 + kRingSlotHeader, buffers, options);
    if (!ring || buffers < 1) return run;
    std::vector<PictureRing::Store> stores(static_cast<size_t>(buffers));
    auto t0 = Clock::now();
    for (auto& store : stores)
        if (!(store = ring->Reserve())) return run;
    run.map_ms = Seconds(t0) * 1000 / buffers;
    std::vector<uint8_t> scratch(frames[0].size());
    t0 = Clock::now();
    for (int i = 0; i < buffers; ++i) std::memcpy(scratch.data(), frames[i % frames.size()].data(), scratch.size());
    run.copy_ms = Seconds(t0) * 1000 / buffers;
    t0 = Clock::now();
    stores.clear();  // back to the ring's spares, unmapped with it
    ring.reset();
    run.unmap_ms = Seconds(t0) * 1000 / buffers;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // Both sides alike: no encoder statistics, none of the per-packet traces.
    av_log_set_level(std::getenv("VARNEK_BENCH_VERBOSE") ? AV_LOG_INFO : AV_LOG_QUIET);
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const std::string part = argc > 2 ? argv[2] : "all";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const int cpus = CpuCount();
    const std::pair<int, int> sizes[] = {{1920, 1080}, {1280, 720}};
    if (part == "all" || part == "throughput") {
        std::printf("video throughput, %d frames at %d fps, %d kbit/s, libx264, %d cores usable\n", count, kFps,
                    kBitrateKbps, cpus);
        // Push mode 1 twice: a host that runs ahead of the encoder, keeping
        // the ring as full as it goes without a drop, and one the encoder
        // keeps up with (at most kShallow pictures waiting), as a recorder.
        constexpr int kShallow = 4;
        std::printf("%-10s %10s %10s %14s %14s %8s %8s %8s\n", "size", "direct", "lib mode0", "mode1 ahead",
                    "mode1 kept up", "ratio0", "1/0 ahead", "1/0 kept");
        std::vector<std::string> costs, cpus_per_frame, rounds_lines, fresh_lines;
        for (auto [w, h] : sizes) {
            const auto frames = MakeFrames(w, h);
            DirectSettings s;
            s.width = w;
            s.height = h;
            s.fps = kFps;
            s.bit_rate = int64_t{kBitrateKbps} * 1000;
            s.x264_options = X264BenchOptions(cpus);
            // Best of interleaved rounds: the machine is shared. CPU time per
            // frame too (the least of the rounds), as it depends little on
            // what else runs; and the median of each round's own ratios,
            // which a drift of the machine's speed between rounds moves less.
            double fd = 0, f0 = 0, fa = 0, fk = 0, c0 = 1e9, ca = 1e9, ck = 1e9;
            std::vector<double> round_ahead, round_kept;
            const std::string m0 = dir + "/varnek_bench_mode0.mp4", m1 = dir + "/varnek_bench_mode1.mp4";
            const auto take = [&](const LibraryRun& r, double* fps, double* cpu_ms) {
                *fps = std::max(*fps, count / r.seconds);
                *cpu_ms = std::min(*cpu_ms, r.cpu_seconds * 1000 / count);
            };
            for (int round = 0; round < rounds; ++round) {
                fd = std::max(fd, count / RunDirectPipeline(s, frames, count, dir + "/varnek_bench_direct.mp4"));
                // The run ahead last: the memory it frees is handed back to
                // the system in the following seconds, which slows what runs
                // next on some virtual machines; the next round's direct run
                // takes that.
                const LibraryRun r0 = RunLibrary(w, h, 0, frames, count, m0);
                const LibraryRun rk = RunLibrary(w, h, 1, frames, count, m1, kShallow);
                const LibraryRun ra = RunLibrary(w, h, 1, frames, count, m1);
                take(r0, &f0, &c0);
                take(ra, &fa, &ca);
                take(rk, &fk, &ck);
                round_ahead.push_back(r0.seconds / ra.seconds);
                round_kept.push_back(r0.seconds / rk.seconds);
            }
            // The run ahead again, over a ring whose buffers are mapped, each
            // pair after a direct run that takes what the run before freed.
            std::vector<double> round_warm;
            for (int round = 0; round < rounds; ++round) {
                fd = std::max(fd, count / RunDirectPipeline(s, frames, count, dir + "/varnek_bench_direct.mp4"));
                const LibraryRun w0 = RunLibrary(w, h, 0, frames, count, m0, INT32_MAX, false, count);
                const LibraryRun wa = RunLibrary(w, h, 1, frames, count, m1, INT32_MAX, false, count);
                round_warm.push_back(w0.seconds / wa.seconds);
            }
            const auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            };
            const auto spread = [&median](const std::vector<double>& v) {
                char text[48];
                std::snprintf(text, sizeof text, "%.3f (%.3f to %.3f)", median(v), *std::min_element(v.begin(), v.end()),
                              *std::max_element(v.begin(), v.end()));
                return std::string(text);
            };
            char per_round[200];
            std::snprintf(per_round, sizeof per_round, "%4dx%-5d ahead %s, kept up %s; ahead, ring mapped %s", w, h,
                          spread(round_ahead).c_str(), spread(round_kept).c_str(), spread(round_warm).c_str());
            rounds_lines.push_back(per_round);
            std::printf("%4dx%-5d %6.1f fps %6.1f fps %10.1f fps %10.1f fps %8.3f %8.3f %8.3f\n", w, h, fd, f0, fa, fk,
                        f0 / fd, fa / f0, fk / f0);
            char cpu[160];
            std::snprintf(cpu, sizeof cpu, "%4dx%-5d %.2f / %.2f / %.2f ms   %.3f / %.3f", w, h, c0, ca, ck, c0 / ca,
                          c0 / ck);
            cpus_per_frame.push_back(cpu);
            // Ahead over a mapped ring: the push where memory is not fresh.
            const struct {
                const char* name;
                int waiting, warm;
            } kinds[] = {{"ahead", INT32_MAX, 0}, {"kept up", kShallow, 0}, {"mapped", INT32_MAX, count}};
            for (const auto& kind : kinds) {
                const LibraryRun c = RunLibrary(w, h, 1, frames, count, m1, kind.waiting, true, kind.warm);
                char line[256];
                std::snprintf(line, sizeof line, "%4dx%-5d %-9s %.3f / %.3f   %.2f, %.2f, %.2f (%d pushes)   %d", w, h,
                              kind.name, c.counted_most, c.counted_mean, c.timed_first, c.timed_reused, c.timed_made,
                              c.made, c.buffers);
                costs.push_back(line);
                if (kind.waiting != INT32_MAX || kind.warm != 0) continue;
                const FreshMemoryRun m = FreshMemory(w, h, frames, c.buffers);
                const double extra_s = (m.map_ms + m.unmap_ms) * c.buffers / 1000, mode0_s = c0 * count / 1000;
                std::snprintf(
                    line, sizeof line,
                    "%4dx%-5d %d buffers: map %.3f, unmap %.3f, copy %.3f ms: %.2f copies; %.3f s over mode0's "
                    "%.3f s of CPU: at most %.3f",
                    w, h, c.buffers, m.map_ms, m.unmap_ms, m.copy_ms, m.map_ms / m.copy_ms, extra_s, mode0_s,
                    mode0_s / (mode0_s + extra_s));
                fresh_lines.push_back(line);
            }
        }
        std::printf("push mode 1 over mode 0 in fps, each round's own ratio: median (least to most) of %d rounds;\n"
                    "ring mapped: both modes timed after %d untimed pictures, which push mode 1 held in its ring\n",
                    rounds, count);
        for (const std::string& line : rounds_lines) std::printf("%s\n", line.c_str());
        std::printf("CPU time per frame, whole process: mode0 / mode1 ahead / mode1 kept up; mode0 over mode1 "
                    "(the fps ratio a machine with nothing else to run would give)\n");
        for (const std::string& line : cpus_per_frame) std::printf("%s\n", line.c_str());
        std::printf(
            "push mode 1, the push in picture copies: counted (host bytes copied or converted / picture"
            " bytes) most / mean;\n"
            "timed: first push, pushes that found a spare buffer, pushes that mapped one themselves; ring buffers;\n"
            "mapped: ahead, timed after as many untimed pictures held in the ring and drained\n");
        for (const std::string& line : costs) std::printf("%s\n", line.c_str());
        std::printf(
            "fresh memory, one thread: the ring buffers the run ahead held, mapped and faulted in as a "
            "4:2:0 picture fills them, then unmapped;\n"
            "per buffer against a copy of the picture: the least an ahead push costs once the spare runs out; "
            "and the ahead ratio that CPU leaves where no processor is idle\n");
        for (const std::string& line : fresh_lines) std::printf("%s\n", line.c_str());
    }
    if (part == "all" || part == "throughput" || part == "conversion") {
        std::printf("conversion alone (ms per frame)\n");
        for (const auto& [w, h] : sizes) {
            const ConversionRun c = ConversionAgainstLibyuv(w, h);
            std::printf(
                "  fast path %dx%d BGRA -> YUV420P %.3f; libyuv in one call %.3f (fast path / libyuv %.2f); "
                "a copy of the picture %.3f (fast path %.2f copies)\n",
                w, h, c.fast_ms, c.libyuv_ms, c.fast_ms / c.libyuv_ms, c.copy_ms, c.fast_ms / c.copy_ms);
        }
        std::printf("  scaler 1920x1080 BGRA -> 1280x720 YUV420P %.3f\n", ConversionMs(1920, 1080, 1280, 720, 1005));
        std::printf("  scaler 1920x1080 BGRA -> YUV420P (code 1000) %.3f\n",
                    ConversionMs(1920, 1080, 1920, 1080, 1000));
    }
    if (part == "all" || part == "memory") {
        // A recorder that the encoder keeps up with, then one whose encoder
        // stalls for five seconds (150 pictures waiting) and recovers.
        constexpr double kSteady = 8, kStallAt = 2, kStall = 5, kAfter = 8;
        std::printf("resident memory above the host's own, pushing in real time at %d fps (MB; a slot is one "
                    "picture)\n", kFps);
        std::printf("%-10s %9s %9s %12s %8s | %s\n", "size", "mode0", "mode1", "1 - 0 slots", "buffers",
                    "mode1, encoder held 5 s: most waiting, peak, back within 5 slots of mode0 after the ring "
                    "drained, end; the push in copies, mean (before / during / after the stall) and slowest; "
                    "pushes that mapped a buffer");
        std::vector<std::string> cpu_lines;
        for (auto [w, h] : sizes) {
            const auto frames = MakeFrames(w, h);
            const double slot_mb = (double(w) * h * 4 + 24) / 1e6;
            const RealTimeRun m0 = RunRealTime(w, h, 0, frames, kSteady, 0, 0, dir + "/varnek_bench_rt0.mp4");
            const RealTimeRun m1 = RunRealTime(w, h, 1, frames, kSteady, 0, 0, dir + "/varnek_bench_rt1.mp4");
            // Back: at most five slots above what push mode 0 holds.
            const RealTimeRun b = RunRealTime(w, h, 1, frames, kStallAt + kStall + kAfter, kStallAt, kStall,
                                              dir + "/varnek_bench_burst.mp4", m0.steady_mb + 5 * slot_mb);
            char cpu[96];
            std::snprintf(cpu, sizeof cpu, "%4dx%-5d %.2f / %.2f ms   %.3f", w, h, m0.cpu_ms_per_frame,
                          m1.cpu_ms_per_frame, m0.cpu_ms_per_frame / m1.cpu_ms_per_frame);
            cpu_lines.push_back(cpu);
            char back[32] = "not within the run";
            if (b.back_after_s >= 0) std::snprintf(back, sizeof back, "%.1f s", b.back_after_s);
            std::printf(
                "%4dx%-5d %6.1f MB %6.1f MB %12.1f %8d | %d pictures, %.1f MB (%.0f slots above steady, %d "
                "buffers), %s, %.1f MB (%d buffers); %.2f (%.2f / %.2f / %.2f), %.1f; %lld\n",
                w, h, m0.steady_mb, m1.steady_mb, (m1.steady_mb - m0.steady_mb) / slot_mb, m1.most_buffers,
                b.most_waiting, b.peak_mb, (b.peak_mb - b.steady_mb) / slot_mb, b.most_buffers, back, b.end_mb,
                b.end_buffers, b.mean_push_copies, b.phase_push_copies[0], b.phase_push_copies[1],
                b.phase_push_copies[2], b.slowest_push_copies, static_cast<long long>(b.producer_made));
        }
        std::printf("CPU time per frame of those real-time runs, whole process: mode0 / mode1; mode0 over mode1\n");
        for (const std::string& line : cpu_lines) std::printf("%s\n", line.c_str());
    }
    return 0;
}
