// A handle lives from apiEncoderCreate until apiEncoderClose begins: close
// waits for the calls in flight on it, and a call that comes later answers
// what it answers for a null handle instead of reading freed memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/must_return.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

using test::MustReturn;

namespace fs = std::filesystem;

// Checks what a handle answers once its close has begun, with the answer for a null handle as the
// yardstick. One test closes a running recording and then tries the whole table of calls on the
// stale handle. The others let the close meet another thread: one that pushes in a loop, one that
// is stuck in a waiting push, and one that closes too. The expected refusals are read from
// null-handle calls at run time, so no error value is written down here.
constexpr int kW = 64, kH = 48, kFps = 25;

class Dir {
public:
    Dir() {
        std::string t = (fs::path(::testing::TempDir()) / "handles-XXXXXX").string();
        // If mkdtemp fails, path_ stays empty, and the destructor then has nothing to remove.
        if (mkdtemp(&t[0])) path_ = t;
    }
    ~Dir() {
        // With an error_code, remove_all reports a file it can't delete here instead of throwing
        // filesystem_error, which would end the process from inside a destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Everything a call needs besides its handle, valid, so that the handle is
// the only thing a call could refuse.
struct Arguments {
    std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, 0);
    // Points into bgra, so bgra must stay declared before it: members are initialised in that
    // order. The same goes for pcm and sound. A copied Arguments would still point at the buffers
    // of the one it was copied from.
    VideoFrameDesc picture{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
    std::vector<uint8_t> pcm = std::vector<uint8_t>(4096);
    AudioBufferDesc sound{pcm.data(), int32_t(pcm.size())};
    uint8_t payload[64] = {};
    AVPacket* packet = nullptr;  // the pushes check their handle before the packet
    HeaderMetadata metadata{};
    RmvbEncodeParam rmvb{};
    VarnekStats stats{};
    char text[256] = {};
    std::string path;
};

struct Call {
    const char* name;
    // Results are widened to int64_t so that status codes and the file size fit one table and
    // compare alike.
    std::function<int64_t(VarnekHandle)> call;
};

// Every export that takes a handle, close last.
std::vector<Call> EveryCall(Arguments& a) {
    // The lambdas hold `a` by reference and read it when they run, so the Arguments must outlive
    // the returned vector, and a field set later is still seen.
    return {
        {"apiEncoderEncode", [&](VarnekHandle h) { return apiEncoderEncode(h); }},
        {"apiEncoderPause", [&](VarnekHandle h) { return apiEncoderPause(h); }},
        {"apiEncoderResume", [&](VarnekHandle h) { return apiEncoderResume(h); }},
        {"apiEncoderPushVideo", [&](VarnekHandle h) { return apiEncoderPushVideo(h, &a.picture, 0); }},
        {"apiEncoderPushAudio", [&](VarnekHandle h) { return apiEncoderPushAudio(h, &a.sound); }},
        {"apiEncoderPushVideoPacket", [&](VarnekHandle h) { return apiEncoderPushVideoPacket(h, a.packet); }},
        {"apiEncoderPushAudioPacket", [&](VarnekHandle h) { return apiEncoderPushAudioPacket(h, a.packet); }},
        {"apiEncoderStop", [&](VarnekHandle h) { return apiEncoderStop(h); }},
        {"apiEncodePushVideoTrailer", [&](VarnekHandle h) { return apiEncodePushVideoTrailer(h); }},
        {"apiEncodePushAudioTrailer", [&](VarnekHandle h) { return apiEncodePushAudioTrailer(h); }},
        {"apiEncodeIsDone", [&](VarnekHandle h) { return apiEncodeIsDone(h); }},
        {"apiEncoderGetFileSize", [&](VarnekHandle h) { return apiEncoderGetFileSize(h); }},
        {"apiEncoderGetStats",
         [&](VarnekHandle h) {
             // Set anew before each call, so that the struct's size is right whatever an earlier
             // call left there.
             a.stats.size = sizeof a.stats;
             return apiEncoderGetStats(h, &a.stats);
         }},
        {"apiEncoderGetLastError", [&](VarnekHandle h) { return apiEncoderGetLastError(h, a.text, sizeof a.text); }},
        {"apiEncoderSetImageSize", [&](VarnekHandle h) { return apiEncoderSetImageSize(h, kW, kH); }},
        {"apiEncoderSetImageFormat", [&](VarnekHandle h) { return apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA); }},
        {"apiEncoderSetOutputSize", [&](VarnekHandle h) { return apiEncoderSetOutputSize(h, kW, kH); }},
        {"apiEncoderSetOutputPath", [&](VarnekHandle h) { return apiEncoderSetOutputPath(h, a.path.c_str()); }},
        {"apiEncodeerSetHeaderMetadata", [&](VarnekHandle h) { return apiEncodeerSetHeaderMetadata(h, a.metadata); }},
        {"apiEncoderSetFps", [&](VarnekHandle h) { return apiEncoderSetFps(h, kFps); }},
        {"apiEncoderSetVideoBitrate", [&](VarnekHandle h) { return apiEncoderSetVideoBitrate(h, 500); }},
        {"apiEncoderSetVideoProfile", [&](VarnekHandle h) { return apiEncoderSetVideoProfile(h, "main"); }},
        {"apiEncoderSetVideoCodec", [&](VarnekHandle h) { return apiEncoderSetVideoCodec(h, "libx264"); }},
        {"apiEncoderGetGopSize", [&](VarnekHandle h) { return apiEncoderGetGopSize(h, 25); }},
        {"apiEncoderSetAspect", [&](VarnekHandle h) { return apiEncoderSetAspect(h, 4.0 / 3); }},
        {"apiEncoderSetAudioSrcContext", [&](VarnekHandle h) { return apiEncoderSetAudioSrcContext(h, 2, 44100, 16); }},
        {"apiEncoderSetAudioSrcContext2", [&](VarnekHandle h) { return apiEncoderSetAudioSrcContext2(h, 2, 44100, 1); }},
        {"apiEncoderSetAudioBitrate", [&](VarnekHandle h) { return apiEncoderSetAudioBitrate(h, 96); }},
        {"apiEncoderSetAudioEncodeContext", [&](VarnekHandle h) { return apiEncoderSetAudioEncodeContext(h, 2, 44100); }},
        {"apiEncoderSetAudioCodec", [&](VarnekHandle h) { return apiEncoderSetAudioCodec(h, "aac"); }},
        {"apiEncoderEnableNs", [&](VarnekHandle h) { return apiEncoderEnableNs(h); }},
        {"apiEncoderSetNsLevel", [&](VarnekHandle h) { return apiEncoderSetNsLevel(h, 1); }},
        {"apiEncoderMp3VbrQuality", [&](VarnekHandle h) { return apiEncoderMp3VbrQuality(h, 4); }},
        {"apiEncoderSetVideoPktPushMode", [&](VarnekHandle h) { return apiEncoderSetVideoPktPushMode(h, 0); }},
        {"apiEncoderEnableHW", [&](VarnekHandle h) { return apiEncoderEnableHW(h); }},
        {"apiEncoderSetAudioOrgStream", [&](VarnekHandle h) { return apiEncoderSetAudioOrgStream(h, nullptr); }},
        {"apiEncoderSetVideoOrgStream", [&](VarnekHandle h) { return apiEncoderSetVideoOrgStream(h, nullptr); }},
        {"apiEncoderSetOutputFormat", [&](VarnekHandle h) { return apiEncoderSetOutputFormat(h, 1); }},
        {"apiEncoderSetRmvbEncodeParam", [&](VarnekHandle h) { return apiEncoderSetRmvbEncodeParam(h, a.rmvb); }},
        {"apiEncoderSetCrashSafe", [&](VarnekHandle h) { return apiEncoderSetCrashSafe(h, 500); }},
        {"apiEncoderClose", [&](VarnekHandle h) { return apiEncoderClose(h); }},
    };
}

// A running recording, then closed: every export, a second close included,
// answers as for a null handle. A read of the freed record would answer what
// the live instance answered (or fail under AddressSanitizer).
TEST(ClosedHandle, EveryCallAnswersAsForNull) {
    Dir dir;
    Arguments a;
    a.path = dir.File("closed.mkv");
    const std::vector<Call> calls = EveryCall(a);
    std::vector<int64_t> for_null;
    // Same order as calls: for_null[i] is the yardstick for calls[i] in the last loop.
    for (const Call& c : calls) for_null.push_back(c.call(nullptr));

    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, a.path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    // No trailer follows this picture, so the close meets a recording that was never told to end.
    ASSERT_EQ(apiEncoderPushVideo(h, &a.picture, 0), 1);
    ASSERT_EQ(apiEncoderClose(h), 1);

    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].call(h), for_null[i]) << calls[i].name;
}

// The two picture kinds differ in the push mode (0, or 1 for kRingPictures), the two PCM kinds in
// whether apiEncoderEnableNs was called.
enum class Pushes { kPictures, kRingPictures, kPcm, kPcmSuppressed };

struct RaceCase {
    const char* name;
    Pushes pushes;
};
// gtest finds this by argument-dependent lookup and prints the case's name in its messages.
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class CloseWhilePushing : public ::testing::TestWithParam<RaceCase> {};

// A host thread pushes in a loop while another closes: close waits for the
// push in flight and answers 1; the pushes after it answer as for null. Each
// round closes at another moment of the push loop.
TEST_P(CloseWhilePushing, PushesAfterTheCloseAnswerAsForNull) {
    const RaceCase c = GetParam();
    Dir dir;
    Arguments a;
    const bool pictures = c.pushes == Pushes::kPictures || c.pushes == Pushes::kRingPictures;
    const int32_t refused = pictures ? apiEncoderPushVideo(nullptr, &a.picture, 0) : apiEncoderPushAudio(nullptr, &a.sound);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("r" + std::to_string(round) + ".mkv").c_str()), 1);
        // Each recording gets one medium only, the one the pusher feeds.
        if (pictures) {
            ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
            ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
            ASSERT_EQ(apiEncoderSetFps(h, kFps), 1);
            ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, c.pushes == Pushes::kRingPictures ? 1 : 0), 1);
        } else {
            ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
            if (c.pushes == Pushes::kPcmSuppressed) {
                ASSERT_EQ(apiEncoderEnableNs(h), 1);
            }
        }
        ASSERT_EQ(apiEncoderEncode(h), 1);

        std::atomic<int64_t> accepted{0};
        // Zero stands for "no refusal yet"; the wait before the close also ends on a refusal, so a
        // push that fails early can't leave it spinning.
        std::atomic<int32_t> last{0};
        // Captures by reference, h included, so the thread has to be joined before the round's
        // locals go away.
        std::thread pusher([&] {
            for (int64_t i = 0;; ++i) {
                const int32_t r = pictures ? apiEncoderPushVideo(h, &a.picture, i * 1000 / kFps)
                                           : apiEncoderPushAudio(h, &a.sound);
                // The loop's only way out: the thread ends at its first refused push and keeps
                // that answer for the check after the join.
                if (r != VARNEK_OK) {
                    last = r;
                    return;
                }
                ++accepted;
            }
        });
        while (accepted < 5 + round * 7 && last == 0) std::this_thread::yield();
        // The wait above asks for 5 + round * 7 accepted pushes, so the closes come after at least
        // 5, 12, 19, 26, 33 and 40 of them. The close must precede the join, because the pusher
        // stops only when it is refused.
        MustReturn("apiEncoderClose", [h] { EXPECT_EQ(apiEncoderClose(h), 1); });
        pusher.join();
        EXPECT_EQ(last.load(), refused);
    }
}

INSTANTIATE_TEST_SUITE_P(Media, CloseWhilePushing,
                         ::testing::Values(RaceCase{"pictures", Pushes::kPictures},
                                           RaceCase{"ring_pictures", Pushes::kRingPictures},
                                           RaceCase{"pcm", Pushes::kPcm},
                                           RaceCase{"pcm_suppressed", Pushes::kPcmSuppressed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A push that waits for room in the PCM FIFO (the writer has ended and will
// never drain it) is woken by the close, which then completes.
TEST(CloseWhileWaiting, WakesAPushWaitingForRoom) {
    Dir dir;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("wait.mkv").c_str()), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "pcm_s16le"), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    // Ends the sound before any was pushed, so the writer finishes at once and nothing will empty
    // the FIFO later.
    ASSERT_EQ(apiEncodePushAudioTrailer(h), 1);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(apiEncodeIsDone(h), 1);

    std::vector<uint8_t> pcm(1000000 * 4);  // 22 s: past the level at which a push waits
    AudioBufferDesc d{pcm.data(), int32_t(pcm.size())};
    // Finds the FIFO empty and is taken whole without a wait; its 1,000,000 sample frames stay
    // there, and so the next push has to wait.
    ASSERT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    std::atomic<bool> returned{false};
    std::thread pusher([&] {
        // This push was in flight before the close began, so it still answers VARNEK_OK when
        // woken, unlike a push that arrives after the close.
        EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
        returned = true;
    });
    // Gives the thread time to reach its wait. If `returned` were already true after these 200 ms,
    // the close would have no waiting push to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned) << "the second push did not wait";
    // Has to come before the join: nothing else here wakes the pusher, so joining first would
    // block for good.
    MustReturn("apiEncoderClose", [h] { EXPECT_EQ(apiEncoderClose(h), 1); });
    pusher.join();
}

// Two threads close one handle at once: one close tears down, the other
// answers as for null.
TEST(ClosedHandle, TwoClosesAtOnce) {
    for (int round = 0; round < 20; ++round) {
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
        // Holds the second thread until it is up and running, so that its start-up time doesn't
        // separate the two closes.
        std::atomic<bool> go{false};
        // Each thread writes only its own slot, and both are read after the join, so they need no
        // lock.
        int32_t answers[2] = {0, 0};
        std::thread other([&] {
            while (!go) std::this_thread::yield();
            answers[1] = apiEncoderClose(h);
        });
        go = true;
        answers[0] = apiEncoderClose(h);
        other.join();
        // Either thread may win. Sorting puts the refusal, which is below 1, first: {1, r} and {r,
        // 1} both become {r, 1}.
        std::sort(answers, answers + 2);
        EXPECT_EQ(answers[0], apiEncoderClose(nullptr));
        EXPECT_EQ(answers[1], 1);
    }
}

}  // namespace
}  // namespace varnek
