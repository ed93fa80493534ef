// Calls on other threads while apiEncoderEncode runs: a capture thread that
// already pushes, a UI thread that polls, a second start. Each must answer
// as before the start or as during the run, never from the half-built run;
// under ThreadSanitizer these are the races between the start and them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

namespace fs = std::filesystem;

constexpr int kW = 64, kH = 48, kFps = 25;

class StartRace : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (fs::path(::testing::TempDir()) / "start-race-XXXXXX").string();
        ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    VarnekHandle Configured(const std::string& path) {
        VarnekHandle h = apiEncoderCreate();
        EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
        EXPECT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
        EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
        EXPECT_EQ(apiEncoderSetOutputSize(h, kW, kH), 1);
        EXPECT_EQ(apiEncoderSetFps(h, kFps), 1);
        EXPECT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
        return h;
    }
    static void EndAndWait(VarnekHandle h) {
        apiEncodePushVideoTrailer(h);
        apiEncodePushAudioTrailer(h);
        ASSERT_TRUE(test::WaitDone(h));
    }
    static void ExpectPictures(const std::string& path, size_t count) {
        test::MediaInfo info;
        ASSERT_TRUE(test::ReadMediaInfo(path, &info));
        ASSERT_NE(info.First(AVMEDIA_TYPE_VIDEO), nullptr);
        EXPECT_EQ(test::DecodeStream(path, info.First(AVMEDIA_TYPE_VIDEO)->index).size(), count) << path;
    }
    std::string dir_;
};

// Two threads start one handle at the same moment: one start runs, the
// other is refused, and the file is one recording.
TEST_F(StartRace, OfTwoStartsAtOnceOneRuns) {
    for (int round = 0; round < 8; ++round) {
        const std::string path = dir_ + "/two-" + std::to_string(round) + ".mkv";
        VarnekHandle h = Configured(path);
        std::atomic<int> ready{0};
        int32_t answers[2] = {0, 0};
        std::vector<std::thread> starters;
        for (int t = 0; t < 2; ++t)
            starters.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                answers[t] = apiEncoderEncode(h);
            });
        for (auto& t : starters) t.join();
        EXPECT_EQ((answers[0] == 1) + (answers[1] == 1), 1) << answers[0] << " " << answers[1];
        EXPECT_TRUE(answers[0] == VARNEK_ERR_ALREADY_STARTED || answers[1] == VARNEK_ERR_ALREADY_STARTED);
        std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, 0);
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
        for (int i = 0; i < 5; ++i) ASSERT_EQ(apiEncoderPushVideo(h, &d, i * 1000 / kFps), 1);
        EndAndWait(h);
        EXPECT_EQ(apiEncoderClose(h), 1);
        ExpectPictures(path, 5);
    }
}

// A capture thread pushes and a UI thread polls from before the start: a
// push answers "not running" until the run can take it and is then in the
// file; once the start has returned, "done" waits for the end.
TEST_F(StartRace, PushesAndPollsDuringTheStartSeeBeforeOrRunning) {
    for (int round = 0; round < 4; ++round) {
        const std::string path = dir_ + "/pushed-" + std::to_string(round) + ".mkv";
        VarnekHandle h = Configured(path);
        std::atomic<bool> returned{false}, halt{false};
        std::atomic<int> taken{0}, done_after_start{0}, refused_otherwise{0};
        std::thread capture([&] {
            std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, 1);
            VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
            std::vector<uint8_t> pcm(44100 / kFps * 4, 0);
            AudioBufferDesc sound{pcm.data(), int32_t(pcm.size())};
            while (!halt.load() && taken.load() < 20) {
                const int32_t v = apiEncoderPushVideo(h, &d, int64_t(taken.load()) * 1000 / kFps);
                if (v == 1) {
                    taken.fetch_add(1);
                    const int32_t a = apiEncoderPushAudio(h, &sound);
                    if (a != 1) refused_otherwise.fetch_add(1);
                } else if (v != VARNEK_ERR_VIDEO_NOT_RUNNING) {
                    refused_otherwise.fetch_add(1);
                }
            }
        });
        std::thread poll([&] {
            VarnekStats stats{};
            while (!halt.load()) {
                const bool after = returned.load();
                if (apiEncodeIsDone(h) == 1 && after) done_after_start.fetch_add(1);
                apiEncoderGetFileSize(h);
                stats.size = sizeof stats;
                apiEncoderGetStats(h, &stats);
            }
        });
        ASSERT_EQ(apiEncoderEncode(h), 1);
        returned = true;
        while (taken.load() < 20) std::this_thread::yield();
        halt = true;
        capture.join();
        poll.join();
        EXPECT_EQ(done_after_start.load(), 0);
        EXPECT_EQ(refused_otherwise.load(), 0);
        EndAndWait(h);
        EXPECT_EQ(apiEncoderClose(h), 1);
        ExpectPictures(path, 20);
    }
}

// A stop from a UI thread at any moment of the start ends the run: the
// writers and, in push mode 1, the encode thread waiting for pictures.
TEST_F(StartRace, AStopDuringTheStartEndsTheRun) {
    for (int round = 0; round < 12; ++round) {
        const std::string path = dir_ + "/stopped-" + std::to_string(round) + ".mkv";
        VarnekHandle h = Configured(path);
        ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, 1), 1);
        std::atomic<bool> go{false};
        std::thread ui([&] {
            while (!go.load()) {
            }
            // Spread over the start's steps from round to round.
            for (volatile int spin = 0; spin < round * 20000; ++spin) {
            }
            EXPECT_EQ(apiEncoderStop(h), 1);
        });
        go = true;
        const int32_t started = apiEncoderEncode(h);
        ui.join();
        EXPECT_TRUE(started == 1 || started < 0) << started;
        EXPECT_TRUE(test::WaitDone(h)) << "round " << round;
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

// Both trailers from another thread while the start runs: the ends are
// kept, so the run ends as a run of nothing does, and its file opens.
TEST_F(StartRace, TrailersDuringTheStartEndTheRun) {
    for (int round = 0; round < 12; ++round) {
        const std::string path = dir_ + "/ended-" + std::to_string(round) + ".mkv";
        VarnekHandle h = Configured(path);
        std::atomic<bool> go{false};
        int32_t ends[2] = {0, 0};
        std::thread host([&] {
            while (!go.load()) {
            }
            for (volatile int spin = 0; spin < round * 20000; ++spin) {
            }
            ends[0] = apiEncodePushVideoTrailer(h);
            ends[1] = apiEncodePushAudioTrailer(h);
        });
        go = true;
        ASSERT_EQ(apiEncoderEncode(h), 1);
        host.join();
        EXPECT_EQ(ends[0], 1);
        EXPECT_EQ(ends[1], 1);
        EXPECT_TRUE(test::WaitDone(h)) << "round " << round;
        EXPECT_EQ(apiEncoderClose(h), 1);
        test::MediaInfo info;
        EXPECT_TRUE(test::ReadMediaInfo(path, &info)) << "round " << round;
    }
}

}  // namespace
}  // namespace varnek
