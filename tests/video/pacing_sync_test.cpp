// A host that stamps its pictures when it pushes them and stalls once: the
// file goes back to the capture times after the stall, in both push modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "setup/start_helpers.h"
#include "support/picture_decode.h"
#include "support/picture_marker.h"
#include "varnek/varnek.h"
#include "video/video_ingest.h"

namespace varnek::test {
namespace {

constexpr int kWidth = 64, kHeight = 48, kSeconds = 4;

// Capture times j * 1000 / fps; a push takes 1 ms, the one of picture
// `stalled` takes stall_ms, and each picture is stamped when its push
// begins: the pictures captured during the stall come in a burst.
std::vector<double> PushStamps(int fps, int stalled, double stall_ms) {
    std::vector<double> stamps;
    double free_at = 0;
    for (int j = 0; j < kSeconds * fps; ++j) {
        const double stamp = std::max(j * 1000.0 / fps, free_at);
        stamps.push_back(stamp);
        free_at = stamp + (j == stalled ? stall_ms : 1.0);
    }
    return stamps;
}

struct StallCase {
    int fps;
    double stall_at_s;  // capture time of the stalled push
    double stall_ms;
};

TEST(PacingSync, AfterAStallEverySecondShowsThePictureCapturedThen) {
    const StallCase cases[] = {
        {60, 1.0 / 60, 56}, {60, 1.0 / 60, 35}, {30, 1.0 / 30, 56}, {60, 2.5, 56}, {30, 2.5, 90},
    };
    for (const StallCase& c : cases)
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.fps) + " fps, stall of " + std::to_string(c.stall_ms) + " ms at " +
                         std::to_string(c.stall_at_s) + " s, push mode " + std::to_string(mode));
            TempDir dir;
            const std::string path = dir.File("stall.mp4");
            VarnekHandle h = apiEncoderCreate();
            apiEncoderSetImageSize(h, kWidth, kHeight);
            apiEncoderSetImageFormat(h, VARNEK_IMAGE_YUV420P);
            apiEncoderSetOutputSize(h, kWidth, kHeight);
            apiEncoderSetOutputPath(h, path.c_str());
            apiEncoderSetFps(h, c.fps);
            apiEncoderSetVideoPktPushMode(h, mode);
            ASSERT_EQ(apiEncoderEncode(h), 1);
            const std::vector<double> stamps = PushStamps(c.fps, int(std::lround(c.stall_at_s * c.fps)), c.stall_ms);
            for (size_t j = 0; j < stamps.size(); ++j) {
                std::vector<uint8_t> yuv = MarkedYuv420p(int(j), kWidth, kHeight);
                VideoFrameDesc d{VARNEK_IMAGE_YUV420P, kWidth, kHeight, kWidth, yuv.data(), int32_t(yuv.size())};
                ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t(stamps[j])), 1);
            }
            ASSERT_EQ(apiEncodePushVideoTrailer(h), 1);
            for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) usleep(10000);  // a guard against a hang
            ASSERT_EQ(apiEncoderClose(h), 1);

            const DecodedVideo got = DecodeVideoFile(path);
            ASSERT_TRUE(got.opened);
            const double frame_ms = 1000.0 / c.fps;
            for (int s = 1; s < kSeconds; ++s) {
                const size_t k = size_t(s) * c.fps;
                ASSERT_LT(k, got.frames.size());
                EXPECT_NEAR(double(got.PtsMs(k) - got.PtsMs(0)), s * 1000.0, 1.0);
                // Capture time of the picture shown at the whole second.
                const double captured = ReadMarker(got.frames[k]) * frame_ms;
                EXPECT_LE(std::abs(captured - s * 1000.0), frame_ms / 2) << "second " << s;
            }
        }
}

// A host on time, jitter of up to nearly half a frame included, gets what
// the pacing gave: every picture once.
TEST(PacingSync, AnOnTimeHostIsNeitherDroppedNorRepeated) {
    for (double fps : {30.0, 60.0}) {
        int32_t late_run = 0;
        int64_t frames = 0;
        for (int j = 0; j < 600; ++j) {
            const double jitter = ((j * 7919) % 9 - 4) / 10.0;  // -0.4..0.4 of a frame
            const int64_t ms = int64_t(std::floor((j + jitter) * 1000.0 / fps));
            const int32_t copies = PacingCopiesKeptTrue(fps, ms, frames, &late_run);
            ASSERT_EQ(copies, 1) << fps << " fps, picture " << j;
            frames += copies;
        }
    }
}

}  // namespace
}  // namespace varnek::test
