// Audio tracks, through the C interface only: the CPU one second of audio
// costs per track with one, two and eight tracks (a further track must cost
// no more than the first), and the video frame rate of a 720p recording with
// eight tracks against one. Every figure is a ratio to a run of the same
// bench; run it on all cores and under taskset -c 0,1.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "varnek/varnek.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kKbps = 128;
constexpr int kBlockFrames = kRate / 100;  // 10 ms, as a capture device delivers
constexpr int kWidth = 1280, kHeight = 720;
constexpr double kFps = 30.0;
constexpr int64_t kMaxLeadMs = 200;  // how far a sound thread runs ahead of the pictures
constexpr int kSampleFmtS16 = 1;     // AV_SAMPLE_FMT_S16

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A tone with a little noise, so that the encoder has work. Every track
// gets its own copy of the same signal: the AAC encoder's work depends on
// the content (a 410 Hz tone costs it 7 % more instructions than a 300 Hz
// one), and the figures are what a further track costs the library.
std::vector<int16_t> MakePcm(double seconds) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> s(n * kChannels);
    uint32_t seed = 12345u;
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < kChannels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<int>(seed >> 16) - 32768) / 32768.0;
            const double v = 0.4 * std::sin(2 * M_PI * (300.0 + 55 * c) * i / kRate) + 0.05 * noise;
            s[i * kChannels + c] = static_cast<int16_t>(std::lround(v * 32767));
        }
    return s;
}

// A recording of `tracks` stereo AAC tracks, each pushed from its own
// thread, beside `frames` 720p BGRA pictures from another (none: audio
// only). False when a call failed.
struct Run {
    double cpu_s = 0, wall_s = 0;
    long switches = 0;  // voluntary context switches of the process
    bool ok = false;
};

Run Record(const std::string& path, int tracks, int frames, double audio_seconds,
           const std::vector<std::vector<int16_t>>& pcm, const std::vector<std::vector<uint8_t>>& pictures) {
    Run run;
    VarnekHandle h = apiEncoderCreate();
    bool ok = h && apiEncoderSetOutputPath(h, path.c_str()) == VARNEK_OK;
    const bool video = frames > 0;
    if (video) {
        ok = ok && apiEncoderSetImageSize(h, kWidth, kHeight) == VARNEK_OK &&
             apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA) == VARNEK_OK &&
             apiEncoderSetOutputSize(h, kWidth, kHeight) == VARNEK_OK && apiEncoderSetFps(h, kFps) == VARNEK_OK &&
             apiEncoderSetVideoBitrate(h, 4000) == VARNEK_OK;
    }
    ok = ok && apiEncoderSetAudioSrcContext2(h, kChannels, kRate, kSampleFmtS16) == VARNEK_OK &&
         apiEncoderSetAudioEncodeContext(h, kChannels, kRate) == VARNEK_OK &&
         apiEncoderSetAudioCodec(h, "aac") == VARNEK_OK && apiEncoderSetAudioBitrate(h, kKbps) == VARNEK_OK;
    for (int k = 1; ok && k < tracks; ++k) {
        int32_t track = 0;
        ok = apiEncoderAddAudioTrack(h, kChannels, kRate, kSampleFmtS16, &track) == VARNEK_OK &&
             apiEncoderSetAudioTrackEncodeContext(h, track, kChannels, kRate, kKbps) == VARNEK_OK;
    }
    rusage usage0{};
    getrusage(RUSAGE_SELF, &usage0);
    const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
    ok = ok && apiEncoderEncode(h) == VARNEK_OK;
    std::atomic<int64_t> video_ms{video ? 0 : INT64_MAX};
    std::atomic<bool> failed{!ok};
    std::vector<std::thread> threads;
    if (ok && video)
        threads.emplace_back([&] {
            VideoFrameDesc d{};
            d.format = VARNEK_IMAGE_BGRA;
            d.width = kWidth;
            d.height = kHeight;
            d.stride = kWidth * 4;
            for (int i = 0; i < frames && !failed; ++i) {
                const std::vector<uint8_t>& p = pictures[static_cast<size_t>(i) % pictures.size()];
                d.data = const_cast<uint8_t*>(p.data());
                d.size = static_cast<int32_t>(p.size());
                const int64_t ms = std::llround(i * 1000.0 / kFps);
                if (apiEncoderPushVideo(h, &d, ms) != VARNEK_OK) failed = true;
                video_ms = ms;
            }
            video_ms = INT64_MAX;
        });
    for (int k = 0; ok && k < tracks; ++k)
        threads.emplace_back([&, k] {
            const std::vector<int16_t>& s = pcm[static_cast<size_t>(k)];
            const int64_t total = std::min<int64_t>(static_cast<int64_t>(s.size() / kChannels),
                                                    std::llround(audio_seconds * kRate));
            for (int64_t n = 0; n < total && !failed; n += kBlockFrames) {
                while (n * 1000 / kRate - kMaxLeadMs > video_ms.load() && !failed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const int64_t frames_now = std::min<int64_t>(kBlockFrames, total - n);
                AudioBufferDesc d{reinterpret_cast<uint8_t*>(const_cast<int16_t*>(s.data() + n * kChannels)),
                                  static_cast<int32_t>(frames_now * kChannels * 2)};
                if (apiEncoderPushAudioTrack(h, k, &d) != VARNEK_OK) failed = true;
            }
        });
    for (std::thread& t : threads) t.join();
    if (ok) {
        if (video) apiEncodePushVideoTrailer(h);
        apiEncodePushAudioTrailer(h);
        while (apiEncodeIsDone(h) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (h) ok = apiEncoderClose(h) == VARNEK_OK && ok;
    run.cpu_s = CpuSeconds() - cpu0;
    rusage usage1{};
    getrusage(RUSAGE_SELF, &usage1);
    run.switches = usage1.ru_nvcsw - usage0.ru_nvcsw;
    run.wall_s = WallSeconds() - wall0;
    run.ok = ok && !failed;
    std::remove(path.c_str());
    return run;
}

// Pictures that differ from frame to frame, as a screen does.
std::vector<std::vector<uint8_t>> MakePictures(int count) {
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(count));
    for (int f = 0; f < count; ++f) {
        std::vector<uint8_t>& p = out[static_cast<size_t>(f)];
        p.resize(static_cast<size_t>(kWidth) * kHeight * 4);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* px = &p[(static_cast<size_t>(y) * kWidth + x) * 4];
                px[0] = static_cast<uint8_t>(x + f * 4);
                px[1] = static_cast<uint8_t>(y * 2 + f);
                px[2] = static_cast<uint8_t>((x ^ y) + f * 8);
                px[3] = 255;
            }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;  // of audio per track, audio-only runs
    const int frames = argc > 2 ? std::atoi(argv[2]) : 600;        // of the 720p runs
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (!(seconds > 0) || frames <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: varnek_track_bench [AUDIO_SECONDS [FRAMES [ROUNDS]]]\n");
        return 2;
    }
    apiEncoderSetLogLevel(VARNEK_LOG_ERROR);
    cpu_set_t set;
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const double video_seconds = frames / kFps;
    std::vector<std::vector<int16_t>> pcm;
    for (int k = 0; k < VARNEK_AUDIO_TRACKS_MAX; ++k) pcm.push_back(MakePcm(std::max(seconds, video_seconds) + 1));
    const std::vector<std::vector<uint8_t>> pictures = MakePictures(30);
    std::printf("audio tracks: %d CPUs; %d rounds, medians\n", cpus, rounds);

    // CPU per second of audio per track: audio only, 48 kHz stereo AAC.
    const int counts[] = {1, 2, 8};
    double cpu[3] = {};
    for (int c = 0; c < 3; ++c) {
        std::vector<double> v, switches;
        for (int r = 0; r < rounds; ++r) {
            const Run run = Record(dir + "/varnek_track_bench.mka", counts[c], 0, seconds, pcm, pictures);
            if (!run.ok) {
                std::fprintf(stderr, "varnek_track_bench: the %d-track audio run failed\n", counts[c]);
                return 1;
            }
            v.push_back(run.cpu_s);
            switches.push_back(static_cast<double>(run.switches));
        }
        cpu[c] = Median(v);
        std::printf("  audio only, %d track%s: %.2f ms CPU and %.0f waits per second of audio per track (%.0f s each)\n",
                    counts[c], counts[c] == 1 ? " " : "s", cpu[c] * 1000.0 / (counts[c] * seconds),
                    Median(switches) / (counts[c] * seconds), seconds);
    }
    // What a track beside the first adds, against the first alone.
    std::printf("  the second track against the first: %.3f\n", (cpu[1] - cpu[0]) / cpu[0]);
    std::printf("  each of seven more against the first: %.3f\n", (cpu[2] - cpu[0]) / 7.0 / cpu[0]);

    // The pictures' rate with eight tracks against one.
    double fps[2] = {};
    for (int c = 0; c < 2; ++c) {
        const int tracks = c == 0 ? 1 : 8;
        std::vector<double> v, cpu_ms;
        for (int r = 0; r < rounds; ++r) {
            const Run run = Record(dir + "/varnek_track_bench.mp4", tracks, frames, video_seconds, pcm, pictures);
            if (!run.ok) {
                std::fprintf(stderr, "varnek_track_bench: the %d-track video run failed\n", tracks);
                return 1;
            }
            v.push_back(frames / run.wall_s);
            cpu_ms.push_back(run.cpu_s * 1000.0 / frames);
        }
        fps[c] = Median(v);
        std::printf("  720p30 BGRA -> H.264 with %d AAC track%s: %.1f fps, %.2f ms CPU a frame (%d frames)\n", tracks,
                    tracks == 1 ? " " : "s", fps[c], Median(cpu_ms), frames);
    }
    std::printf("  video frame rate, eight tracks against one: %.3f\n", fps[1] / fps[0]);
    return 0;
}
