// Codecs a container takes without saying it cannot store them, but writes
// so that they read back as another codec or not at all: refused at the
// start, before the file exists; the ones beside them that read back stay
// accepted.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/audio_run.h"
#include "support/media_reader.h"
#include "support/tiny_source.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr int kW = 64, kH = 48, kRate = 44100, kPictures = 10;

struct CarryCase {
    const char* name;
    const char* ext;
    const char* video;  // encoder name; null: no video
    const char* audio;  // encoder name; null: no audio
    const char* read_back;  // codec of the file's stream; null: refused
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class ContainerCarry : public ::testing::TestWithParam<CarryCase> {};

std::string LastWords(VarnekHandle h) {
    char text[512] = "";
    apiEncoderGetLastError(h, text, sizeof text);
    return text;
}

TEST_P(ContainerCarry, RefusedBeforeTheFileOrReadBackAsEncoded) {
    const CarryCase& c = GetParam();
    const std::string path = OutputPath(std::string("carry_") + c.name + c.ext);
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
    if (c.video) {
        ASSERT_EQ(apiEncoderSetImageSize(h, kW, kH), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetOutputSize(h, kW, kH), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetFps(h, 25), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetVideoCodec(h, c.video), VARNEK_OK);
    }
    if (c.audio) {
        ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, kRate, 16), VARNEK_OK);
        ASSERT_EQ(apiEncoderSetAudioCodec(h, c.audio), VARNEK_OK);
    }
    if (!c.read_back) {
        EXPECT_EQ(apiEncoderEncode(h), VARNEK_ERR_CONTAINER_CODEC);
        EXPECT_NE(LastWords(h).find("would not read back"), std::string::npos) << LastWords(h);
        EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
        EXPECT_EQ(FileSize(path), -1);
        return;
    }
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK) << LastWords(h);
    std::vector<uint8_t> bgra(kW * kH * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 7);
    std::vector<int16_t> pcm(kRate / 2 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i / 2 * 0.0627));
    if (c.video) {
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, kW, kH, kW * 4, bgra.data(), int32_t(bgra.size())};
        for (int i = 0; i < kPictures; ++i) ASSERT_EQ(apiEncoderPushVideo(h, &d, int64_t{i} * 40), VARNEK_OK);
        EXPECT_EQ(apiEncodePushVideoTrailer(h), VARNEK_OK);
    }
    if (c.audio) {
        AudioBufferDesc a{reinterpret_cast<uint8_t*>(pcm.data()), int32_t(pcm.size() * sizeof(int16_t))};
        ASSERT_EQ(apiEncoderPushAudio(h, &a), VARNEK_OK);
        EXPECT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    }
    EXPECT_TRUE(WaitDone(h));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);

    MediaInfo info;
    std::string error;
    ASSERT_TRUE(ReadMediaInfo(path, &info, &error)) << error;
    const StreamInfo* st = info.First(c.video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->codec, c.read_back);
    EXPECT_FALSE(DecodeStream(path, st->index).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ContainerCarry,
    ::testing::Values(
        // MPEG-TS stores what it has no stream type for as private data.
        CarryCase{"TsFlac", ".ts", nullptr, "flac", nullptr},
        CarryCase{"TsVorbis", ".ts", nullptr, "libvorbis", nullptr},
        CarryCase{"TsVp9", ".ts", "libvpx-vp9", nullptr, nullptr},
        CarryCase{"M2tsDirac", ".m2ts", "vc2", nullptr, nullptr},
        CarryCase{"TsOpus", ".ts", nullptr, "libopus", "opus"},
        CarryCase{"TsMp3", ".ts", nullptr, "libmp3lame", "mp3"},
        CarryCase{"TsDirac", ".ts", "vc2", nullptr, "dirac"},
        // MPEG program streams: one video stream id, MPEG and H.26x behind it.
        CarryCase{"MpgMjpeg", ".mpg", "mjpeg", nullptr, nullptr},
        CarryCase{"VobVp8", ".vob", "libvpx", nullptr, nullptr},
        CarryCase{"MpgMpeg4", ".mpg", "mpeg4", nullptr, "mpeg4"},
        CarryCase{"MpgH264", ".mpg", "libx264", nullptr, "h264"},
        // Elementary stream files: bare packets, found again only by their framing.
        CarryCase{"Ac3Pcm", ".ac3", nullptr, "pcm_s16le", nullptr},
        CarryCase{"Mp2Alac", ".mp2", nullptr, "alac", nullptr},
        CarryCase{"Ac3Ac3", ".ac3", nullptr, "ac3", "ac3"},
        CarryCase{"Mp2Mp2", ".mp2", nullptr, "mp2", "mp2"},
        // A tag table that takes the codec, but the stream does not read back.
        CarryCase{"FlvPcmBigEndian", ".flv", nullptr, "pcm_s16be", nullptr},
        CarryCase{"FlvPcmLittleEndian", ".flv", nullptr, "pcm_s16le", "pcm_s16le"},
        CarryCase{"NutWma", ".nut", nullptr, "wmav2", nullptr},
        CarryCase{"NutFlac", ".nut", nullptr, "flac", "flac"},
        CarryCase{"MovRawYuv", ".mov", "rawvideo", nullptr, nullptr},
        CarryCase{"AviRawYuv", ".avi", "rawvideo", nullptr, "rawvideo"},
        CarryCase{"W64Vorbis", ".w64", nullptr, "libvorbis", nullptr},
        CarryCase{"CafFlac", ".caf", nullptr, "flac", nullptr},
        CarryCase{"CafAlac", ".caf", nullptr, "alac", "alac"},
        // MP3 and FLAC keep a picture as the cover, and drop any other video.
        CarryCase{"Mp3WithH264", ".mp3", "libx264", "libmp3lame", nullptr},
        CarryCase{"FlacWithMpeg4", ".flac", "mpeg4", "flac", nullptr},
        CarryCase{"Mp3WithPngCover", ".mp3", "png", "libmp3lame", "png"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copied stream gets the same refusal: its codec comes from the source,
// and the container writes it no more readably than an encoded one.
TEST(ContainerCarryCopy, CopyIntoAContainerThatCannotCarryItIsRefused) {
    const std::string vp8_flac = OutputPath("carry_source.mkv");
    TinySource source;
    source.video = "libvpx";
    source.audio = "flac";
    ASSERT_TRUE(WriteTinySource(vp8_flac, source));
    const std::string h264_aac = OutputPath("carry_source.mp4");
    ASSERT_TRUE(WriteTinySource(h264_aac, TinySource{}));
    TinyInput refused, carried;
    ASSERT_TRUE(refused.Open(vp8_flac));
    ASSERT_TRUE(carried.Open(h264_aac));

    const struct {
        const char* name;
        const char* ext;
        AVStream* video;
        AVStream* audio;
        int32_t expected;
    } cases[] = {
        {"flac into MPEG-TS", ".ts", nullptr, refused.audio(), VARNEK_ERR_CONTAINER_CODEC},
        {"VP8 into MPEG-PS", ".mpg", refused.video(), nullptr, VARNEK_ERR_CONTAINER_CODEC},
        {"AAC into MPEG-TS", ".ts", nullptr, carried.audio(), VARNEK_OK},
        {"H.264 into MPEG-PS", ".mpg", carried.video(), nullptr, VARNEK_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = OutputPath(std::string("carry_copy") + c.ext);
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), VARNEK_OK);
        if (c.video) {
            ASSERT_EQ(apiEncoderSetVideoOrgStream(h, c.video), VARNEK_OK);
        }
        if (c.audio) {
            ASSERT_EQ(apiEncoderSetAudioCodec(h, "copy"), VARNEK_OK);
            ASSERT_EQ(apiEncoderSetAudioOrgStream(h, c.audio), VARNEK_OK);
        }
        EXPECT_EQ(apiEncoderEncode(h), c.expected) << LastWords(h);
        if (c.expected != VARNEK_OK) {
            EXPECT_EQ(FileSize(path), -1);
        }
        apiEncoderStop(h);
        EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
    }
}

}  // namespace
}  // namespace varnek::test
