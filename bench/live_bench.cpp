// What live outputs cost beside the file, through the C interface only: the
// process's processor time for one recording into a file alone, with one
// live output and with four, each configuration run several times and the
// medians compared in the same run; and the live threads' own time (their
// scheduler statistics, sampled while they run), which the noise of the
// whole process's time does not blur. Not part of ctest.
//
//   varnek_live_bench [URL] [SECONDS] [RUNS]
//   URL: where the live outputs send (default udp://127.0.0.1:PORT, a socket
//   nobody reads: the sending is all that is measured); an rtmp:// URL of a
//   server on the loopback measures FLV over TCP (four outputs get the
//   stream names URL-1 .. URL-4). Default 20 s of 1280x720 at 30 fps,
//   H.264 at 4000 kbit/s with AAC, pushed as fast as the library takes it,
//   5 runs. Run it under `taskset -c 0,1` for two cores.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "varnek/varnek.h"

namespace {

constexpr int kFps = 30, kWidth = 1280, kHeight = 720, kKbps = 4000;

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Grain the encoder cannot predict, so that the bit rate is what was asked.
void FillPicture(std::vector<uint8_t>& bgra, int index) {
    uint32_t s = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        s = s * 1664525u + 1013904223u;
        const uint8_t v = static_cast<uint8_t>(((i / 4) % 997) + (s >> 28));
        bgra[i] = bgra[i + 1] = bgra[i + 2] = v;
        bgra[i + 3] = 255;
    }
}

// Nanoseconds on a processor of each live thread of this process so far.
void SampleLiveThreads(std::map<std::string, int64_t>* seen) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::ifstream(task + "/comm") >> comm;
        if (comm.rfind("varnek-live", 0) != 0) continue;
        int64_t ns = 0;
        std::ifstream(task + "/schedstat") >> ns;
        int64_t& kept = (*seen)[e->d_name];
        kept = std::max(kept, ns);
    }
    closedir(d);
}

struct Figures {
    double cpu_s = 0, wall_s = 0, live_threads_s = 0;
    int64_t sent = 0, dropped = 0;
    int ended = 0;
};

Figures Run(const std::string& file, const std::vector<std::string>& urls, int seconds) {
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, file.c_str());
    apiEncoderSetImageSize(h, kWidth, kHeight);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetOutputSize(h, kWidth, kHeight);
    apiEncoderSetFps(h, kFps);
    apiEncoderSetVideoBitrate(h, kKbps);
    apiEncoderGetGopSize(h, 2 * kFps);
    apiEncoderSetAudioSrcContext2(h, 2, 44100, 1 /* s16 */);
    for (const std::string& url : urls) apiEncoderAddLiveOutput(h, url.c_str());
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    std::vector<uint8_t> pcm(44100 / kFps * 4, 0);
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    if (apiEncoderEncode(h) != 1) {
        char why[512] = "";
        apiEncoderGetLastError(h, why, sizeof why);
        fprintf(stderr, "start failed: %s\n", why);
        exit(1);
    }
    // The live threads' time, sampled until they end (the last sample
    // misses at most the last few milliseconds of each).
    std::atomic<bool> sampling{true};
    std::map<std::string, int64_t> live_ns;
    std::thread sampler([&] {
        while (sampling) {
            SampleLiveThreads(&live_ns);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The live outputs connect while the first pictures encode.
    for (int i = 0; i < seconds * kFps; ++i) {
        FillPicture(bgra, i % 64);
        VideoFrameDesc pic{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, bgra.data(), static_cast<int32_t>(bgra.size())};
        apiEncoderPushVideo(h, &pic, int64_t{i} * 1000 / kFps);
        AudioBufferDesc sound{pcm.data(), static_cast<int32_t>(pcm.size())};
        apiEncoderPushAudio(h, &sound);
    }
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    while (apiEncodeIsDone(h) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    VarnekStats st{};
    st.size = sizeof st;
    for (;;) {
        apiEncoderGetStats(h, &st);
        bool pending = false;
        for (int i = 0; i < st.live_outputs; ++i)
            pending = pending || (st.live[i].state != VARNEK_LIVE_ENDED && st.live[i].state != VARNEK_LIVE_FAILED);
        if (!pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sampling = false;
    sampler.join();
    apiEncoderClose(h);
    Figures f;
    for (const auto& t : live_ns) f.live_threads_s += t.second / 1e9;
    f.cpu_s = CpuSeconds() - cpu0;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    for (int i = 0; i < st.live_outputs; ++i) {
        f.sent += st.live[i].bytes_sent;
        f.dropped += st.live[i].gops_dropped;
        f.ended += st.live[i].state == VARNEK_LIVE_ENDED;
    }
    unlink(file.c_str());
    return f;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string url = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (url.empty()) {
        // A socket of the loopback that is never read: once its buffer is
        // full the kernel drops what arrives, quietly (a port without a
        // socket would answer each datagram with an ICMP message instead).
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        url = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    char tmpl[] = "/tmp/varnek-live-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string file = std::string(tmpl) + "/main.mp4";
    const bool rtmp = url.rfind("rtmp", 0) == 0;
    std::vector<std::vector<std::string>> configs = {{}, {url}, {}};
    for (int i = 1; i <= 4; ++i) configs[2].push_back(rtmp ? url + "-" + std::to_string(i) : url);
    const char* const names[] = {"file alone", "file + 1 live", "file + 4 live"};
    std::vector<std::vector<double>> cpu(3), wall(3), live(3);
    std::vector<Figures> last(3);
    // Interleaved, so that a machine's load changes all three alike.
    for (int r = 0; r < runs; ++r)
        for (int c = 0; c < 3; ++c) {
            last[c] = Run(file, configs[c], seconds);
            cpu[c].push_back(last[c].cpu_s);
            wall[c].push_back(last[c].wall_s);
            live[c].push_back(last[c].live_threads_s);
        }
    rmdir(tmpl);
    printf("live outputs to %s, %d s of %dx%d at %d kbit/s, %d runs, %u processors\n",
           rtmp ? "rtmp" : url.substr(0, url.find("://")).c_str(), seconds, kWidth, kHeight, kKbps, runs,
           std::thread::hardware_concurrency());
    const double base = Median(cpu[0]);
    for (int c = 0; c < 3; ++c) {
        const int outputs = static_cast<int>(configs[c].size());
        const double per = outputs ? (Median(cpu[c]) - base) / base / outputs * 100 : 0;
        printf("%-14s cpu %.2f s (median)  wall %.2f s  sent %.1f MB  gops dropped %lld  ended %d/%d",
               names[c], Median(cpu[c]), Median(wall[c]), last[c].sent / 1e6, static_cast<long long>(last[c].dropped),
               last[c].ended, outputs);
        if (outputs)
            printf("\n               each live output: %+.2f %% of the file's cpu by the process's time, %.2f %% by its "
                   "thread's (%.3f s)",
                   per, Median(live[c]) / base / outputs * 100, Median(live[c]) / outputs);
        printf("\n");
    }
    return 0;
}
