// How the library waits, seen from a host that uses only the C interface:
//
//   varnek_wait_bench idle [SECONDS]       wakeups and CPU of a started instance that receives nothing
//   varnek_wait_bench latency [RUNS]       end marks -> apiEncodeIsDone() == 1, 1080p video and AAC
//   varnek_wait_bench copy [MINUTES] [DIR] varnek-encode --copy against ffmpeg -c copy, same file, same run
//   varnek_wait_bench                      all three with their defaults
//
// Wakeups are the process's voluntary context switches (getrusage); the
// bench's own thread sleeps once per measurement, which is taken off. The
// copy source (H.264/AAC, 29.97 fps, 44100 Hz) is made once with the ffmpeg
// program of Debian's ffmpeg package and kept in DIR for later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "varnek/varnek.h"

// Three measurements share one pattern: set something going, read clocks and resource counters
// around a window, then print a table. The idle and latency runs drive the library inside this
// process, so the counters they read cover the threads of the whole process. The copy run starts
// two child programs instead and takes its figures from each child's own accounting. main picks
// one measurement or chains all three, and their return values become the exit status.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// These constants feed both the encoder settings and the buffers pushed in RunLatency, so the two
// stay in step. kRate / kFps must divide without remainder there: 44100 / 25 gives 1764 samples
// per picture, and a rate pair with a remainder would make the audio fall short of the video.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFps = 25;
constexpr int kRate = 44100, kChannels = 2;
constexpr int kSampleFmtS16 = 1;  // AV_SAMPLE_FMT_S16

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Microseconds are scaled to a fraction, so 2 s and 500000 us give 2.5.
double TvSeconds(const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; }

// Counters as totals since the process began; only the difference of two readings means anything.
struct Usage {
    long voluntary = 0, involuntary = 0;
    double cpu = 0;
};

// The CPU figure adds user and system time. With RUSAGE_SELF the kernel sums over all threads of
// the process, which is how the encoder's own threads get counted without the bench knowing them.
Usage UsageOf(int who) {
    rusage r{};
    getrusage(who, &r);
    return Usage{r.ru_nvcsw, r.ru_nivcsw, TvSeconds(r.ru_utime) + TvSeconds(r.ru_stime)};
}

// Takes its argument by value because it sorts it. With an even count the upper of the two middle
// values is returned, not their mean: four values give index 2. An empty list gives NAN, as there
// is no element to index.
double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Video and AAC audio as a capture host would set them up.
VarnekHandle Configure(const std::string& path, int push_mode) {
    VarnekHandle h = apiEncoderCreate();
    if (!h) return nullptr;
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, kWidth, kHeight);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, kWidth, kHeight);
    apiEncoderSetFps(h, kFps);
    apiEncoderSetVideoBitrate(h, 4000);
    apiEncoderSetAudioSrcContext2(h, kChannels, kRate, kSampleFmtS16);
    apiEncoderSetAudioEncodeContext(h, kChannels, kRate);
    apiEncoderSetAudioBitrate(h, 128);
    apiEncoderSetVideoPktPushMode(h, push_mode);
    // The start comes after every setting. On failure the handle is closed here, so a caller that
    // gets null has nothing to release.
    if (apiEncoderEncode(h) != VARNEK_OK) {
        apiEncoderClose(h);
        return nullptr;
    }
    return h;
}

// The process id in the name keeps two benches running at once from writing to the same file. An
// empty TMPDIR counts as unset; otherwise the path would begin at the root directory.
std::string TempPath(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/varnek_wait_bench_" + std::to_string(getpid()) + "_" + name;
}

// Returns 0, or 1 as soon as one push mode fails to start, in which case the remaining mode is not
// measured.
int Idle(double seconds) {
    std::printf("idle started instance, 1080p video + AAC audio, nothing pushed, %.0f s\n", seconds);
    std::printf("%-12s %14s %16s %12s\n", "push mode", "wakeups/s", "involuntary/s", "CPU %");
    for (int mode = 0; mode <= 1; ++mode) {
        const std::string path = TempPath("idle.mp4");
        VarnekHandle h = Configure(path, mode);
        if (!h) {
            std::fprintf(stderr, "push mode %d: the encoding did not start\n", mode);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the threads settle
        // The reading is taken after the settling pause, so thread start-up and encoder set-up
        // stay out of the figures.
        const Usage a = UsageOf(RUSAGE_SELF);
        const auto t = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // Read before the stop and close calls, so that the work of shutting down is not counted
        // as idle activity.
        const Usage b = UsageOf(RUSAGE_SELF);
        const double wall = Since(t);
        apiEncoderStop(h);
        apiEncoderClose(h);
        std::remove(path.c_str());
        // The 1 taken off is the bench's own sleep; the floor of 0 keeps a fully quiet instance
        // from showing a negative rate. With 51 voluntary switches over 5 s this prints 50 / 5 =
        // 10.0.
        const double wakeups = std::max(0L, b.voluntary - a.voluntary - 1) / wall;
        // CPU is a share of one core, so several busy threads could take it above 100.
        std::printf("%-12d %14.1f %16.1f %12.3f\n", mode, wakeups, (b.involuntary - a.involuntary) / wall,
                    100.0 * (b.cpu - a.cpu) / wall);
    }
    return 0;
}

// Pictures and PCM at the pace of a live source for `seconds`, then the end
// marks. The first picture is pushed whole; later ones differ a little.
struct LatencyRun {
    double live_wakeups = 0;  // per second while pushing, the bench's own sleeps included
    double trailers = 0;      // the two end-mark calls (push mode 0 drains the encoder in the video one)
    double marks_done = 0;    // from before the first mark to apiEncodeIsDone() == 1
};

// Fills *out and returns true only if every push succeeded and the encoder reported done in time.
// After a false return the figures are not meaningful, and Latency drops them.
bool RunLatency(int mode, double seconds, LatencyRun* out) {
    const std::string path = TempPath("latency.mp4");
    VarnekHandle h = Configure(path, mode);
    if (!h) return false;
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
    // A fixed pattern computed from the byte index, so every run encodes the same picture content.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t((i * 7) ^ (i >> 12));
    const int samples_per_picture = kRate / kFps;
    std::vector<int16_t> pcm(size_t(samples_per_picture) * kChannels);
    const int frames = int(seconds * kFps);
    bool ok = true;
    const Usage before = UsageOf(RUSAGE_SELF);
    const auto start = Clock::now();
    for (int f = 0; ok && f < frames; ++f) {
        // Sleeping until a deadline counted from the start, not for a fixed span, keeps the time
        // spent pushing from adding up as drift. At 25 fps picture 3 is due at 120 ms, which is
        // also the timestamp it is pushed with.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(f * 1000 / kFps));
        // Inverts the first byte of the 16 leftmost pixels in one row, and the row moves down by
        // one with each picture. Consecutive pictures therefore differ, at almost no cost to the
        // bench itself.
        for (int y = 0; y < 16; ++y) picture[(size_t(f % kHeight) * kWidth + y) * 4] ^= 0xff;
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, picture.data(), int32_t(picture.size())};
        ok = apiEncoderPushVideo(h, &d, int64_t(f) * 1000 / kFps) == VARNEK_OK;
        for (int i = 0; i < samples_per_picture; ++i) {
            // The phase comes from the sample index over the whole run, f * 1764 + i, so the tone
            // continues smoothly from one buffer to the next.
            const auto v = int16_t(8000 * std::sin(2 * M_PI * 440.0 * (f * samples_per_picture + i) / kRate));
            pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] = v;
        }
        AudioBufferDesc a{reinterpret_cast<uint8_t*>(pcm.data()), int32_t(pcm.size() * sizeof(int16_t))};
        // Once the video push has failed the audio push is skipped, and the loop condition then
        // ends the run.
        ok = ok && apiEncoderPushAudio(h, &a) == VARNEK_OK;
    }
    // As live: the last picture's time has passed before the end is marked.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(frames * 1000 / kFps));
    // Taken before the end marks, so the wakeups caused by draining do not enter the live rate.
    out->live_wakeups = (UsageOf(RUSAGE_SELF).voluntary - before.voluntary) / Since(start);
    // Both later figures count from this point, so marks_done includes the time spent in the two
    // trailer calls.
    const auto marks = Clock::now();
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    out->trailers = Since(marks);
    // The host's poll is fine-grained, so that it adds little to the figure.
    while (ok && apiEncodeIsDone(h) != 1) {
        // Gives up after 30 s, so an encoder that never reports done fails the run instead of
        // hanging the bench. After a failed push the loop is not entered at all.
        if (Since(marks) > 30) ok = false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    out->marks_done = Since(marks);
    apiEncoderClose(h);
    std::remove(path.c_str());
    return ok;
}

// One failed run ends the whole measurement with 1, so a printed row stands for the full number of
// runs.
int Latency(int runs) {
    const double seconds = 2.0;
    std::printf("end marks -> done, %d runs per mode of %.0f s of 1080p %d fps video + AAC pushed live (medians)\n",
                runs, seconds, kFps);
    std::printf("%-12s %16s %18s %20s\n", "push mode", "trailer calls ms", "marks -> done ms", "live wakeups/s");
    for (int mode = 0; mode <= 1; ++mode) {
        std::vector<double> trailers, done, live;
        for (int r = 0; r < runs; ++r) {
            // A fresh result and a fresh encoder instance for each run, so nothing carries over
            // between them.
            LatencyRun run;
            if (!RunLatency(mode, seconds, &run)) {
                std::fprintf(stderr, "push mode %d: the run failed\n", mode);
                return 1;
            }
            trailers.push_back(run.trailers * 1000);
            done.push_back(run.marks_done * 1000);
            live.push_back(run.live_wakeups);
        }
        std::printf("%-12d %16.1f %18.1f %20.0f\n", mode, Median(trailers), Median(done), Median(live));
    }
    std::printf(
        "(push mode 0 drains the encoder inside the video end mark: its trailer time is the drain;\n"
        " live wakeups count every thread, the encoder's own and the bench's sleeps included)\n");
    return 0;
}

// ok means the child was started, waited for, and exited by itself with status 0; the times stay 0
// if it could not be started or waited for.
struct ChildRun {
    bool ok = false;
    double wall = 0, cpu = 0;
};

// Runs a program to its end with its output thrown away; wall and CPU time
// of the child alone.
ChildRun Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The spawn call wants non-const pointers, hence the cast. They point into the strings of
    // args, which must outlive the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected; the child's stderr stays connected, so its error messages
    // still reach the user.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ChildRun run;
    const auto t = Clock::now();
    pid_t pid = 0;
    // The program is searched for in PATH when its name has no slash, which is how the plain name
    // ffmpeg is found.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage r{};
        // wait4 hands back the usage of this one child, whereas getrusage with RUSAGE_CHILDREN
        // would add up all children waited for so far.
        if (wait4(pid, &status, 0, &r) == pid) {
            run.wall = Since(t);
            run.cpu = TvSeconds(r.ru_utime) + TvSeconds(r.ru_stime);
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// An empty file counts as absent, so a zero-length source is made again.
bool Exists(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 && s.st_size > 0;
}

int Copy(int minutes, const std::string& dir) {
#ifndef VARNEK_ENCODE_TOOL
    std::fprintf(stderr, "copy: built without the host program\n");
    return 1;
#else
    // The result is ignored because the directory normally exists from an earlier run. Only the
    // last path component is created; if the directory is still missing, making the source fails
    // below and is reported there.
    mkdir(dir.c_str(), 0755);
    // The length is part of the name, so runs with different minutes keep separate sources.
    const std::string source = dir + "/copy_source_" + std::to_string(minutes) + "min.mp4";
    if (!Exists(source)) {
        std::printf("making the %d-minute source (once)...\n", minutes);
        // The source is written under a temporary name and renamed only after ffmpeg succeeded, so
        // an interrupted run cannot leave a partial file that later runs would take as finished.
        // The name still ends in .mp4 because ffmpeg picks the container from the extension.
        const std::string tmp = source + ".part.mp4";
        const std::string length = std::to_string(minutes * 60);
        const ChildRun made = Spawn({"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=640x360:rate=30000/1001",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=frequency=440:sample_rate=44100",
                                     "-t",
                                     length,
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-g",
                                     "60",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-c:a",
                                     "aac",
                                     "-b:a",
                                     "96k",
                                     "-ac",
                                     "2",
                                     tmp});
        if (!made.ok || std::rename(tmp.c_str(), source.c_str()) != 0) {
            std::fprintf(stderr, "copy: the ffmpeg program (Debian package ffmpeg) could not make the source\n");
            return 1;
        }
    }
    const std::string ours = dir + "/copy_varnek.mp4", theirs = dir + "/copy_ffmpeg.mp4";
    // An earlier failed run may have left this output behind. The ffmpeg command below needs no
    // such step, since -y makes it overwrite.
    std::remove(ours.c_str());
    const ChildRun v = Spawn({VARNEK_ENCODE_TOOL, "-q", "-i", source, "--copy", "-o", ours});
    const ChildRun f =
        Spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source, "-c", "copy", theirs});
    if (!v.ok || !f.ok) {
        // If both programs failed, only varnek-encode is named.
        std::fprintf(stderr, "copy: %s failed\n", v.ok ? "ffmpeg -c copy" : "varnek-encode --copy");
        return 1;
    }
    std::printf("stream copy of a %d-minute H.264/AAC file (29.97 fps, 44100 Hz), mp4 to mp4\n", minutes);
    std::printf("%-24s %10s %10s\n", "", "wall s", "CPU s");
    std::printf("%-24s %10.2f %10.2f\n", "varnek-encode --copy", v.wall, v.cpu);
    std::printf("%-24s %10.2f %10.2f\n", "ffmpeg -c copy", f.wall, f.cpu);
    // Above 1 means varnek-encode took longer: 3.0 s against 1.5 s prints 2.0 x.
    std::printf("wall time ratio: %.1f x\n", v.wall / f.wall);
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
    return 0;
#endif
}

}  // namespace

// Exit status is 0 on success, 1 when a measurement failed and 2 for an unknown command word.
int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const char* arg = argc > 2 ? argv[2] : nullptr;
    if (what == "idle") return Idle(arg ? std::atof(arg) : 5.0);
    // Text that is not a number becomes 0 in atoi and is raised to 1, so at least one run takes
    // place; the minutes of copy are treated the same way.
    if (what == "latency") return Latency(arg ? std::max(1, std::atoi(arg)) : 5);
    if (what == "copy") return Copy(arg ? std::max(1, std::atoi(arg)) : 20, argc > 3 ? argv[3] : "wait_bench_media");
    if (what != "all") {
        std::fprintf(stderr, "usage: %s [idle [SECONDS] | latency [RUNS] | copy [MINUTES] [DIR]]\n", argv[0]);
        return 2;
    }
    // The chain stops at the first failure, whose code is returned. In a build without
    // VARNEK_ENCODE_TOOL the copy step returns 1, so the full run ends with 1 even if the first
    // two succeeded.
    int rc = Idle(5.0);
    if (rc == 0) rc = Latency(5);
    if (rc == 0) rc = Copy(20, "wait_bench_media");
    return rc;
}
