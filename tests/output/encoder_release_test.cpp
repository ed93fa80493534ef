// The close after a start that failed once the encoders were open: an
// encoder that runs its own threads (SVT-AV1) waits, when freed unfinished,
// for a packet it never makes. The close must return, and a normal AV1
// recording must still end in a file that decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/must_return.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

using test::MustReturn;

constexpr int kW = 352, kH = 288, kPictures = 12;

std::string LastWords(VarnekHandle h) {
    char text[512] = "";
    apiEncoderGetLastError(h, text, sizeof text);
    return text;
}

VarnekHandle Av1Encoder(const std::string& path) {
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetImageSize(h, kW, kH), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetOutputSize(h, kW, kH), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetFps(h, 25), VARNEK_OK);
    EXPECT_EQ(apiEncoderSetVideoCodec(h, "libsvtav1"), VARNEK_OK);
    return h;
}

// Containers that take the AV1 stream when it is added and refuse it only
// when the header is written, after the encoder has started.
TEST(EncoderRelease, CloseAfterAFailedStartReturns) {
    for (const char* ext : {".mov", ".dv", ".mxf", ".swf"}) {
        SCOPED_TRACE(ext);
        const std::string path = OutputPath(std::string("release_failed") + ext);
        VarnekHandle h = Av1Encoder(path);
        EXPECT_NE(apiEncoderEncode(h), VARNEK_OK);
        MustReturn("apiEncoderClose", [h] { EXPECT_EQ(apiEncoderClose(h), VARNEK_OK); });
    }
}

TEST(EncoderRelease, Av1RecordingStillDecodes) {
    const std::string path = OutputPath("release_av1.mkv");
    VarnekHandle h = Av1Encoder(path);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK) << LastWords(h);
    std::vector<uint8_t> bgra(size_t{kW} * kH * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 7);
    VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
    for (int i = 0; i < kPictures; ++i) ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * 40), VARNEK_OK);
    EXPECT_EQ(apiEncodePushVideoTrailer(h), VARNEK_OK);
    EXPECT_TRUE(WaitDone(h));
    MustReturn("apiEncoderClose", [h] { EXPECT_EQ(apiEncoderClose(h), VARNEK_OK); });

    MediaInfo info;
    std::string error;
    ASSERT_TRUE(ReadMediaInfo(path, &info, &error)) << error;
    const StreamInfo* st = info.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->codec, "av1");
    const auto frames = DecodeStream(path, st->index);
    EXPECT_EQ(frames.size(), size_t{kPictures});
    if (!frames.empty()) {
        EXPECT_EQ(frames[0]->width, kW);
        EXPECT_EQ(frames[0]->height, kH);
    }
}

}  // namespace
}  // namespace varnek::test
