// The replay buffer's cost, through the C interface only: resident memory of
// a buffer of the last seconds against the packet bytes it holds, and the
// pushes' times while another thread saves against the same run without
// saves. Not part of ctest.
//
//   varnek_replay_bench [SECONDS_BUFFERED] [KBPS] [WIDTH HEIGHT]
//   default: 60 s of 1920x1080 at 6000 kbit/s, 30 fps, 10 s more pushed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "varnek/varnek.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFps = 30;

// Scans the status file for the VmRSS line; atol skips the blanks after the six-character label
// and stops before the unit, so the result is in kB. It stays -1 when the file cannot be opened or
// has no such line.
long ResidentKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    fclose(f);
    return kb;
}

// Grain that the encoder cannot predict, so that the bit rate is what was asked.
void FillPicture(std::vector<uint8_t>& bgra, int index) {
    // The seed depends only on the index, so every run pushes the same pictures; the + 1 keeps
    // picture 0 from starting at a zero seed.
    uint32_t s = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        s = s * 1664525u + 1013904223u;
        // A ramp of 0 to 996 plus 0 to 15 from the generator's top four bits, cut to a byte: 996 +
        // 15 = 1011 is stored as 243.
        const uint8_t v = static_cast<uint8_t>(((i / 4) % 997) + (s >> 28));
        bgra[i] = bgra[i + 1] = bgra[i + 2] = v;
        bgra[i + 3] = 255;
    }
}

// Results of one Run. The push times leave out the warm-up, and the memory figure is -1 if it
// could not be read.
struct RunFigures {
    long rss_before_close_kb = 0;
    int64_t held_bytes = 0;
    int64_t held_ms = 0;
    int saves = 0;
    double slowest_push_ms = 0;
    double p99_push_ms = 0;
    double mean_push_ms = 0;
};

// Makes one whole recording and times its video pushes. A buffer_s of 0 records without a replay
// buffer; save_beside adds a thread that saves through the same handle meanwhile. A failed start
// ends the process, before that thread exists.
RunFigures Run(int buffer_s, int kbps, int width, int height, int pushed_s, bool save_beside, const std::string& dir) {
    RunFigures out;
    const std::string path = dir + "/main.mp4";
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, width, height);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, width, height);
    apiEncoderSetFps(h, kFps);
    apiEncoderSetVideoBitrate(h, kbps);
    apiEncoderGetGopSize(h, 2 * kFps);
    apiEncoderSetAudioSrcContext2(h, 2, 44100, 1 /* s16 */);
    if (buffer_s > 0) apiEncoderSetReplayBuffer(h, buffer_s, 4096);
    if (apiEncoderEncode(h) != 1) {
        char why[512] = "";
        apiEncoderGetLastError(h, why, sizeof why);
        fprintf(stderr, "start failed: %s\n", why);
        exit(1);
    }
    std::atomic<bool> pushing{true};
    std::atomic<int> saves{0};
    std::thread saver;
    if (save_beside)
        saver = std::thread([&] {
            // Only two file names are used, in turn, however long the run. The pause starts after
            // a save returns, so saves are half a second plus their own time apart.
            for (int k = 0; pushing; ++k) {
                const std::string replay = dir + "/replay-" + std::to_string(k % 2) + ".mp4";
                if (apiEncoderSaveReplay(h, replay.c_str()) == 1) ++saves;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });

    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    // One picture's worth of sound: 44100 / 30 = 1470 stereo frames of 4 bytes, 5880 bytes of
    // silence.
    std::vector<uint8_t> pcm(44100 / kFps * 4, 0);
    std::vector<double> push_ms;
    for (int i = 0; i < pushed_s * kFps; ++i) {
        FillPicture(bgra, i);
        VideoFrameDesc pic{};
        pic.format = VARNEK_IMAGE_BGRA;
        pic.width = width;
        pic.height = height;
        pic.stride = width * 4;
        pic.data = bgra.data();
        pic.size = static_cast<int32_t>(bgra.size());
        // The clock covers the video push alone; drawing the picture and pushing the sound stay
        // outside it.
        const auto from = Clock::now();
        apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / kFps);
        push_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
        AudioBufferDesc sound{pcm.data(), static_cast<int32_t>(pcm.size())};
        apiEncoderPushAudio(h, &sound);
    }
    // The saver must have ended before the handle is closed, as it uses both the handle and locals
    // of this function. The join can wait for a save in progress and its pause.
    pushing = false;
    if (saver.joinable()) saver.join();
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    while (apiEncodeIsDone(h) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    VarnekStats st{};
    st.size = sizeof st;
    apiEncoderGetStats(h, &st);
    // Read while the handle is still open, so that what the buffer holds is still counted.
    out.rss_before_close_kb = ResidentKb();
    out.held_bytes = st.replay_held_bytes;
    out.held_ms = st.replay_held_ms;
    out.saves = saves;
    apiEncoderClose(h);

    // The first seconds warm the encoder up alike in both runs: leave them out.
    push_ms.erase(push_ms.begin(), push_ms.begin() + std::min<size_t>(push_ms.size(), 2 * kFps));
    std::vector<double> sorted = push_ms;
    std::sort(sorted.begin(), sorted.end());
    out.slowest_push_ms = sorted.empty() ? 0 : sorted.back();
    // With the default 70 s, 2100 pushes less 60 leave 2040, and the index is 2019, so 20 slower
    // or equal times lie above it.
    out.p99_push_ms = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
    double sum = 0;
    for (double v : push_ms) sum += v;
    out.mean_push_ms = push_ms.empty() ? 0 : sum / push_ms.size();
    unlink(path.c_str());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int buffer_s = argc > 1 ? std::atoi(argv[1]) : 60;
    const int kbps = argc > 2 ? std::atoi(argv[2]) : 6000;
    // The size is taken only when both numbers are given; a width alone leaves 1920x1080.
    const int width = argc > 4 ? std::atoi(argv[3]) : 1920;
    const int height = argc > 4 ? std::atoi(argv[4]) : 1080;
    // Pushing 10 s more than the buffer's length makes the recording outlast the window it keeps.
    const int pushed_s = buffer_s + 10;
    char tmpl[] = "/tmp/varnek-replay-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    apiEncoderSetLogLevel(VARNEK_LOG_ERROR);

    // Each its own process would be cleaner for memory; in one process the
    // run without a buffer goes first, so that the one with it finds the
    // allocator's pools as warm.
    const RunFigures plain = Run(0, kbps, width, height, pushed_s, false, dir);
    const RunFigures buffered = Run(buffer_s, kbps, width, height, pushed_s, false, dir);
    // Differs from the run before only in the saver thread, so the gap between their push times is
    // the cost of the saves.
    const RunFigures saving = Run(buffer_s, kbps, width, height, pushed_s, true, dir);
    // Run removes only its main file; the saved replays go here with the directory.
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());

    printf("replay buffer of %d s, %dx%d at %d kbit/s, %d s pushed\n", buffer_s, width, height, kbps, pushed_s);
    // Growth in kB is turned into bytes before dividing: 51200 kB more for 47185920 bytes held
    // gives 1.11. The floor of 1 avoids a division by zero when nothing is held.
    printf("  resident before close: without buffer %ld MB, with %ld MB: %+ld MB for %.1f MB of packets held"
           " (%.1f s); growth / packets %.2f\n",
           plain.rss_before_close_kb / 1024, buffered.rss_before_close_kb / 1024,
           (buffered.rss_before_close_kb - plain.rss_before_close_kb) / 1024, buffered.held_bytes / 1048576.0,
           buffered.held_ms / 1000.0,
           double(buffered.rss_before_close_kb - plain.rss_before_close_kb) * 1024 / std::max<int64_t>(1, buffered.held_bytes));
    printf("  push, ms (mean / p99 / slowest): no buffer %.2f / %.2f / %.2f; buffer %.2f / %.2f / %.2f;"
           " buffer and a save every 0.5 s (%d saves) %.2f / %.2f / %.2f\n",
           plain.mean_push_ms, plain.p99_push_ms, plain.slowest_push_ms, buffered.mean_push_ms, buffered.p99_push_ms,
           buffered.slowest_push_ms, saving.saves, saving.mean_push_ms, saving.p99_push_ms, saving.slowest_push_ms);
    return 0;
}
