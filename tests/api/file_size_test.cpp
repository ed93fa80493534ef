// apiEncoderGetFileSize once the writers are done is the finished file's
// size: it answered 48 bytes for a 224,108-byte MP4 and 0 for Matroska and
// MPEG-TS, whose trailer only the close wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/picture_pattern.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

namespace fs = std::filesystem;

// Records two seconds of pictures and silence into a fresh temporary directory for each container,
// then asks for the size once apiEncodeIsDone answers 1. That answer must match the file on disk
// both before and after apiEncoderClose, so closing may not add a byte. The size last seen while
// pushing is kept as well and may not exceed the final one.
constexpr int kW = 160, kH = 120, kFps = 25;

struct SizeCase {
    const char* ext;
    int32_t crash_safe_ms;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.ext << "_" << c.crash_safe_ms; }

class FileSizeWhenDone : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizeWhenDone, IsTheFinishedFilesSize) {
    const SizeCase c = GetParam();
    std::string dir = (fs::path(::testing::TempDir()) / "size-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    const std::string path = dir + "/rec." + c.ext;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), 1);
    ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), 1);
    ASSERT_EQ(apiEncoderSetOutputSize(h, kW, kH), 1);
    ASSERT_EQ(apiEncoderSetFps(h, kFps), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetCrashSafe(h, c.crash_safe_ms), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    // The sound of one picture: 44100 / 25 = 1764 sample frames of 4 bytes (two channels of 16
    // bits), 7056 bytes in all.
    std::vector<uint8_t> pcm(44100 / kFps * 4, 0);
    AudioBufferDesc sound{pcm.data(), int32_t(pcm.size())};
    int64_t during = 0;
    for (int i = 0; i < 2 * kFps; ++i) {
        std::vector<uint8_t> bgra = test::BgraPattern(kW, kH, i);
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
        ASSERT_EQ(apiEncoderPushVideo(h, &d, i * 1000 / kFps), 1);
        ASSERT_EQ(apiEncoderPushAudio(h, &sound), 1);
        during = apiEncoderGetFileSize(h);
    }
    apiEncodePushVideoTrailer(h);
    apiEncodePushAudioTrailer(h);
    // Polls for at least 60 s (6000 waits of 10 ms) before the next line fails the test.
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(apiEncodeIsDone(h), 1);
    const int64_t done = apiEncoderGetFileSize(h);
    EXPECT_EQ(done, int64_t(fs::file_size(path))) << "before the close";
    EXPECT_EQ(apiEncoderGetFileSize(h), done);
    EXPECT_EQ(apiEncoderClose(h), 1);
    EXPECT_EQ(done, int64_t(fs::file_size(path))) << "after the close";
    // Before the end: what is on the disk so far, never more than the file.
    EXPECT_LE(during, done);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Containers, FileSizeWhenDone,
                         ::testing::Values(SizeCase{"mp4", 0}, SizeCase{"mkv", 0}, SizeCase{"ts", 0},
                                           SizeCase{"flv", 0}, SizeCase{"mp4", 500}, SizeCase{"mkv", 500}),
                         [](const auto& info) {
                             // Both mp4 and mkv occur twice in the list, and the suffix keeps the
                             // names unique, as gtest requires.
                             return std::string(info.param.ext) + (info.param.crash_safe_ms ? "_crash_safe" : "");
                         });

}  // namespace
}  // namespace varnek
