/*
 * Drives the run statistics directly, with no encoder behind them: each test feeds in events such
 * as starts, end marks, written packets and levels, then compares the snapshot that Fill makes. A
 * run's state goes from configuring through running and finishing to one end state. Elapsed time
 * and speed come from a clock the tests pass in, so they can be checked exactly. The last test
 * instead reads from one thread while others write.
 */
#include "base/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace varnek {
namespace {

// Shared by the tests and left where the last one set it, so a test that checks times must set it
// before Started.
std::atomic<int64_t> g_now_ms{0};
int64_t FakeNow() { return g_now_ms.load(); }

VarnekStats Read(const Stats& s) {
    VarnekStats out;
    s.Fill(&out);
    return out;
}

// Finishing needs the end mark of every medium that was started, and done needs every such
// writer's end, in either order.
TEST(Stats, StateFollowsTheRunAndTheFirstEndIsFinal) {
    const struct {
        const char* what;
        std::function<void(Stats&)> run;
        int32_t state;
    } cases[] = {
        {"created", [](Stats&) {}, VARNEK_STATE_CONFIGURING},
        {"started", [](Stats& s) { s.Started(true, true); }, VARNEK_STATE_RUNNING},
        {"one end mark of two",
         [](Stats& s) {
             s.Started(true, true);
             s.EndMarked(Medium::kVideo);
         },
         VARNEK_STATE_RUNNING},
        {"both end marks",
         [](Stats& s) {
             s.Started(true, true);
             s.EndMarked(Medium::kVideo);
             s.EndMarked(Medium::kAudio);
         },
         VARNEK_STATE_FINISHING},
        {"one writer of two ended",
         [](Stats& s) {
             s.Started(true, true);
             s.EndMarked(Medium::kVideo);
             s.EndMarked(Medium::kAudio);
             s.WriterEnded(Medium::kVideo);
         },
         VARNEK_STATE_FINISHING},
        {"both writers ended",
         [](Stats& s) {
             s.Started(true, true);
             s.EndMarked(Medium::kAudio);
             s.EndMarked(Medium::kVideo);
             s.WriterEnded(Medium::kAudio);
             s.WriterEnded(Medium::kVideo);
         },
         VARNEK_STATE_DONE},
        {"audio only, its writer ended",
         [](Stats& s) {
             // Video was not started, so audio's mark and writer end alone are enough for done.
             s.Started(false, true);
             s.EndMarked(Medium::kAudio);
             s.WriterEnded(Medium::kAudio);
         },
         VARNEK_STATE_DONE},
        {"a failure, then the stop of the host and the writers' ends",
         [](Stats& s) {
             // The stop and both writer ends come after the failure; none of them may turn failed
             // into stopped or done.
             s.Started(true, true);
             s.Failed();
             s.Stopped();
             s.WriterEnded(Medium::kVideo);
             s.WriterEnded(Medium::kAudio);
         },
         VARNEK_STATE_FAILED},
        {"a stop, then the writers' ends",
         [](Stats& s) {
             s.Started(true, false);
             s.Stopped();
             s.WriterEnded(Medium::kVideo);
         },
         VARNEK_STATE_STOPPED},
        {"done, then a stop",
         [](Stats& s) {
             s.Started(true, false);
             s.EndMarked(Medium::kVideo);
             s.WriterEnded(Medium::kVideo);
             s.Stopped();
         },
         VARNEK_STATE_DONE},
        {"a start that failed", [](Stats& s) { s.Failed(); }, VARNEK_STATE_FAILED},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, so that no end state carries over from the case before.
        Stats s(FakeNow);
        c.run(s);
        EXPECT_EQ(s.State(), c.state) << c.what;
        EXPECT_EQ(Read(s).state, c.state) << c.what;
    }
}

TEST(Stats, WallClockRunsFromTheStartAndStandsStillAtTheEnd) {
    g_now_ms = 50000;
    Stats s(FakeNow);
    // The clock already stands at 50000, but before Started there is no span to measure, so both
    // figures are 0.
    EXPECT_EQ(Read(s).elapsed_ms, 0);
    EXPECT_EQ(Read(s).speed, 0.0);

    s.Started(true, true);
    g_now_ms = 52000;
    for (int i = 0; i < 50; ++i) s.Written(Medium::kVideo, 100, true, i * 40);  // 25 fps, up to 1960 ms
    // Speed is media time over wall time: 3000 / 2000 = 1.5. Video's clock of 1960 would have
    // given 0.98.
    s.Written(Medium::kAudio, 10, true, 3000);
    VarnekStats r = Read(s);
    EXPECT_EQ(r.elapsed_ms, 2000);
    EXPECT_DOUBLE_EQ(r.speed, 1.5);  // the later clock: audio at 3 s
    // 50 packets written in 2 s of wall time.
    EXPECT_DOUBLE_EQ(r.fps, 25.0);
    EXPECT_EQ(r.video_packets_written, 50);
    EXPECT_EQ(r.video_bytes_written, 5000);
    EXPECT_EQ(r.video_clock_ms, 1960);

    s.Stopped();
    // 38 s pass after the stop; counting them would give 40000 ms and a speed of 0.075.
    g_now_ms = 90000;
    r = Read(s);
    EXPECT_EQ(r.elapsed_ms, 2000);
    EXPECT_DOUBLE_EQ(r.speed, 1.5);
}

TEST(Stats, LevelsKeepTheirPeakAndClocksAndSizeNeverGoBack) {
    Stats s(FakeNow);
    // Ends at 0 after reaching 9, so the current level and the peak must be kept apart.
    for (int64_t v : {3, 9, 4, 0}) s.SetLevel(Level::kVideoQueue, v);
    // A packet the writer took before its producer read the count: the
    // count it left still reaches the peak.
    s.SetLevel(Level::kAudioQueue, 0, 1);
    // Keeping only the low 32 bits of 2^40 would give 0, so INT32_MAX proves the cut.
    s.SetLevel(Level::kPcmFifoMs, int64_t{1} << 40);  // beyond int32: cut, not wrapped
    // Decode order of pictures with B-frames: presentation times go back.
    for (int64_t pts : {0, 120, 40, 80}) s.Written(Medium::kVideo, 1, true, pts);
    // Passed false with time 0, this still counts as the fifth packet, while the clock stays at
    // 120.
    s.Written(Medium::kVideo, 1, false, 0);
    // The mp4 muxer seeks back to patch a size.
    for (int64_t tell : {48, 5000, 36}) s.SetOutputBytes(tell);

    const VarnekStats r = Read(s);
    EXPECT_EQ(r.video_queue_packets, 0);
    EXPECT_EQ(r.video_queue_packets_peak, 9);
    EXPECT_EQ(r.pcm_fifo_ms, INT32_MAX);
    EXPECT_EQ(r.audio_queue_packets, 0);
    EXPECT_EQ(r.audio_queue_packets_peak, 1);
    EXPECT_EQ(r.video_clock_ms, 120);
    EXPECT_EQ(r.video_packets_written, 5);
    EXPECT_EQ(r.output_bytes, 5000);
}

TEST(Stats, EncoderNamesAreCutAndCleared) {
    Stats s(FakeNow);
    s.SetEncoder(Medium::kVideo, "libx264");
    // Of 40 characters the first 31 come back, still terminated.
    s.SetEncoder(Medium::kAudio, std::string(40, 'a').c_str());
    VarnekStats r = Read(s);
    EXPECT_STREQ(r.video_encoder, "libx264");
    EXPECT_EQ(std::string(r.audio_encoder), std::string(31, 'a'));
    s.SetEncoder(Medium::kVideo, nullptr);
    EXPECT_STREQ(Read(s).video_encoder, "");
}

// Counters that threads add to while another reads: every read is at least
// the one before, and nothing is lost.
TEST(Stats, ReaderNeverSeesCountersGoBack) {
    Stats s;
    constexpr int kAdds = 20000;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    // Each counter has a single writing thread, so the exact totals below show that no add is lost
    // beside the reads.
    for (Counter c : {Counter::kPicturesPushed, Counter::kPicturesEncoded, Counter::kPcmFramesPushed})
        writers.emplace_back([&s, c] {
            for (int i = 0; i < kAdds; ++i) s.Add(c, 3);
        });
    writers.emplace_back([&s] {
        for (int i = 0; i < kAdds; ++i) s.Written(Medium::kAudio, 7, true, i);
    });
    // Plain variables are enough: only the reader touches them until it is joined.
    int64_t last[4] = {};
    int backwards = 0;
    std::thread reader([&] {
        while (!done) {
            const VarnekStats r = Read(s);
            const int64_t now[4] = {r.pictures_pushed, r.pictures_encoded, r.pcm_frames_pushed, r.audio_bytes_written};
            for (int i = 0; i < 4; ++i) {
                // Each field is compared with its own earlier value only; the four need not match
                // one another within a snapshot.
                if (now[i] < last[i]) ++backwards;
                last[i] = now[i];
            }
        }
    });
    // The writers are joined before done is set, so the reader runs beside them to their end;
    // joining the reader first would never return.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(backwards, 0);
    const VarnekStats r = Read(s);
    EXPECT_EQ(r.pictures_pushed, 3 * kAdds);
    EXPECT_EQ(r.pcm_frames_pushed, 3 * kAdds);
    EXPECT_EQ(r.audio_packets_written, kAdds);
    EXPECT_EQ(r.audio_bytes_written, 7 * kAdds);
    // The last packet's time is 19999, one less than the number of adds, as i starts at 0.
    EXPECT_EQ(r.audio_clock_ms, kAdds - 1);
}

}  // namespace
}  // namespace varnek
