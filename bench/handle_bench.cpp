// What the registry of live handles costs a call: the hold alone on one
// thread and on several at once (each on its own instance, and all on one),
// and a PCM push of 10 ms through the export against the same push without
// the hold, alternating in the same run. Not part of ctest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/handle_registry.h"
#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPer(Clock::time_point from, int64_t n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - from).count() / double(n);
}

// ns per hold, on `threads` threads at once, each on handles[t % size].
double HoldNs(const std::vector<VarnekHandle>& handles, int threads, int64_t n) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> ns(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            VarnekHandle h = handles[t % handles.size()];
            ++ready;
            while (!go) std::this_thread::yield();
            int64_t held = 0;
            const auto from = Clock::now();
            for (int64_t i = 0; i < n; ++i) {
                varnek::HandleUse use(h);
                held += use ? 1 : 0;
            }
            ns[t] = NsPer(from, n);
            if (held != n) std::fprintf(stderr, "a hold was refused\n");
        });
    while (ready < threads) std::this_thread::yield();
    go = true;
    for (std::thread& w : workers) w.join();
    return *std::max_element(ns.begin(), ns.end());
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t n = argc > 1 ? std::atoll(argv[1]) : 2000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    av_log_set_level(AV_LOG_ERROR);

    std::vector<VarnekHandle> handles;
    for (int i = 0; i < 4; ++i) handles.push_back(apiEncoderCreate());
    double one = 1e30, four_own = 1e30, four_shared = 1e30;
    for (int r = 0; r < rounds; ++r) {
        one = std::min(one, HoldNs({handles[0]}, 1, n));
        four_own = std::min(four_own, HoldNs(handles, 4, n));
        four_shared = std::min(four_shared, HoldNs({handles[0]}, 4, n));
    }
    for (VarnekHandle h : handles) apiEncoderClose(h);
    std::printf("handle hold, best of %d x %lld:\n", rounds, static_cast<long long>(n));
    std::printf("  one thread           : %.1f ns\n", one);
    std::printf("  4 threads, 4 handles : %.1f ns\n", four_own);
    std::printf("  4 threads, 1 handle  : %.1f ns\n", four_shared);

    // 10 ms of 44100 Hz stereo S16 into PCM in Matroska: the cheapest
    // encoder, so that the push itself is what is measured.
    const std::string path = "/tmp/varnek_handle_bench.mkv";
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetAudioSrcContext(h, 2, 44100, 16);
    apiEncoderSetAudioCodec(h, "pcm_s16le");
    if (apiEncoderEncode(h) != VARNEK_OK) return std::fprintf(stderr, "start failed\n"), 1;
    std::vector<uint8_t> pcm(441 * 4, 0);
    AudioBufferDesc d{pcm.data(), int32_t(pcm.size())};
    varnek::AudioPipeline* ap = varnek::FromHandle(h)->audio.get();
    // Batches alternate, so that both see the same FIFO levels and writer.
    const int64_t pushes = n / 20, batch = 1000;
    double with = 1e30, without = 1e30;
    for (int r = 0; r < rounds; ++r) {
        Clock::duration spent[2] = {};
        for (int64_t done = 0; done < pushes; done += batch) {
            for (int way = 0; way < 2; ++way) {
                const auto from = Clock::now();
                for (int64_t i = 0; i < batch; ++i) way == 0 ? apiEncoderPushAudio(h, &d) : ap->Push(&d);
                spent[way] += Clock::now() - from;
            }
        }
        with = std::min(with, std::chrono::duration<double, std::nano>(spent[0]).count() / double(pushes));
        without = std::min(without, std::chrono::duration<double, std::nano>(spent[1]).count() / double(pushes));
    }
    apiEncodePushAudioTrailer(h);
    while (apiEncodeIsDone(h) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    apiEncoderClose(h);
    std::remove(path.c_str());
    std::printf("PCM push of 10 ms (S16 stereo -> pcm_s16le), best of %d x %lld:\n", rounds,
                static_cast<long long>(pushes));
    std::printf("  through the export   : %.1f ns\n", with);
    std::printf("  without the hold     : %.1f ns\n", without);
    std::printf("  with / without       : %.3f\n", with / without);
    return 0;
}
