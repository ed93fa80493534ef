// The settings the pushes read (frame rate, push mode) once an encoding runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "setup/start_helpers.h"
#include "support/picture_decode.h"
#include "support/picture_marker.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// Records small marked pictures through the C interface while the frame rate or push mode is set
// again mid-run, then checks the answers. Each test goes through the same path: configure and
// start, push pictures stamped in milliseconds, end the stream, wait, close. Two tests then decode
// the file and read the marker in each frame, which tells which pushed picture it shows. The third
// looks only at the setters' answers while threads overlap.
constexpr int kWidth = 64, kHeight = 48;

// The marker carries the index, so a decoded frame can be traced back to its push. The pixel
// buffer dies on return, so the encoder must be finished with it by then.
int32_t Push(VarnekHandle h, int index, int64_t ms) {
    std::vector<uint8_t> yuv = MarkedYuv420p(index, kWidth, kHeight);
    VideoFrameDesc d{VARNEK_IMAGE_YUV420P, kWidth, kHeight, kWidth, yuv.data(), int32_t(yuv.size())};
    return apiEncoderPushVideo(h, &d, ms);
}

// Every setting goes in before the encode call, since a changed rate or mode is refused
// afterwards. EXPECT is used because ASSERT cannot return from a function that yields a value.
VarnekHandle Start(const std::string& path, double fps, int mode) {
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetImageSize(h, kWidth, kHeight), 1);
    EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_YUV420P), 1);
    EXPECT_EQ(apiEncoderSetOutputSize(h, kWidth, kHeight), 1);
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    EXPECT_EQ(apiEncoderSetFps(h, fps), 1);
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, mode), 1);
    EXPECT_EQ(apiEncoderEncode(h), 1);
    return h;
}

// Decoding must come after this. A timeout is only recorded, so the handle is still closed.
void Finish(VarnekHandle h) {
    EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) usleep(10000);  // a minute: a guard against a hang
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

// A value out of range is answered as a bad rate even during a run; a valid one that differs is
// refused as too late.
TEST(LiveSettings, RatesAfterTheStartAreRefusedAndTheRateStays) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double fps;
        int32_t answer;
    } cases[] = {
        {30.0, 1},  // the rate it runs at
        {-5.0, VARNEK_ERR_BAD_FPS},
        {0.0, VARNEK_ERR_BAD_FPS},
        {1e-9, VARNEK_ERR_BAD_FPS},  // no rate in three decimals
        {-inf, VARNEK_ERR_BAD_FPS},
        {inf, VARNEK_ERR_BAD_FPS},
        {std::nan(""), VARNEK_ERR_BAD_FPS},
        {1000000.5, VARNEK_ERR_BAD_FPS},
        {0.001, VARNEK_ERR_SET_AFTER_START},
        {60.0, VARNEK_ERR_SET_AFTER_START},
        {29.97, VARNEK_ERR_SET_AFTER_START},
        {100000.0, VARNEK_ERR_SET_AFTER_START},
    };
    TempDir dir;
    const std::string path = dir.File("rates.mp4");
    VarnekHandle h = Start(path, 30.0, 0);
    int pushed = 0;
    // The count runs on across cases, so the stamps keep rising: 0, 33, 66, 100 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        EXPECT_EQ(apiEncoderSetFps(h, c.fps), c.answer);
        // Every picture still counts at 30 fps: one frame each.
        for (int i = 0; i < 3; ++i, ++pushed) ASSERT_EQ(Push(h, pushed, pushed * 1000 / 30), 1);
    }
    // Repeating the current mode is accepted; only a change is refused.
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, 0), 1);
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, 1), VARNEK_ERR_SET_AFTER_START);
    Finish(h);
    const DecodedVideo got = DecodeVideoFile(path);
    ASSERT_TRUE(got.opened);
    ASSERT_EQ(got.frames.size(), size_t(pushed));
    // One dropped or repeated picture would shift every later marker.
    for (int k = 0; k < pushed; ++k) EXPECT_EQ(ReadMarker(got.frames[k]), k);
}

TEST(LiveSettings, ARefusedRateLeavesEveryPictureAtItsCaptureTime) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = dir.File("change.mp4");
        VarnekHandle h = Start(path, 30.0, mode);
        for (int i = 0; i < 60; ++i) {
            if (i == 30) {
                EXPECT_EQ(apiEncoderSetFps(h, 60.0), VARNEK_ERR_SET_AFTER_START);
            }
            ASSERT_EQ(Push(h, i, i * 1000 / 30), 1);
        }
        Finish(h);
        const DecodedVideo got = DecodeVideoFile(path);
        ASSERT_TRUE(got.opened);
        EXPECT_EQ(got.frames.size(), 60u);
        for (size_t k = 0; k < got.frames.size(); ++k) {
            const int j = ReadMarker(got.frames[k]);
            // Half a frame at 30 fps, about 16.7 ms, measured from the picture's own marker rather
            // than its position.
            EXPECT_NEAR(double(got.PtsMs(k) - got.PtsMs(0)), j * 1000.0 / 30, 1000.0 / 60) << "frame " << k;
        }
    }
}

// Run under ThreadSanitizer: the rate is read by the pushes while two other
// threads call the setter.
TEST(LiveSettings, SettersBesideThePushesAreNoRace) {
    TempDir dir;
    VarnekHandle h = Start(dir.File("race.mkv"), 30.0, 0);
    std::vector<std::thread> setters;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 2; ++t)
        setters.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                wrong += apiEncoderSetFps(h, 30.0) != 1;
                wrong += apiEncoderSetFps(h, 60.0) != VARNEK_ERR_SET_AFTER_START;
            }
        });
    for (int i = 0; i < 60; ++i) ASSERT_EQ(Push(h, i, i * 1000 / 30), 1);
    // Joined before the handle they use is closed, and before the tally is read.
    for (auto& t : setters) t.join();
    EXPECT_EQ(wrong, 0);
    Finish(h);
}

}  // namespace
}  // namespace varnek::test
