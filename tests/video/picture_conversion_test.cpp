/*
 * Tests how a host's raw picture becomes the encoder's picture: by plain copy, by libyuv fast
 * paths, by the scaler behind sws_ctx, or already during the push into a slot. Converter fills in
 * the configured source and output, allocates the encoder picture and sends described pictures
 * through SwscalePicture_Varnek, after which the tests read enc_frame. Scaled pictures are held
 * against a reference by PSNR, while copies and slots must match exactly. A push can change the
 * configured source size and create the scaler, so a Converter carries state from one push to the
 * next.
 */
#include "video/picture_conversion.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>
#include <memory>
#include <random>

#include "base/result.h"
#include "support/lone_stage.h"
#include "support/picture_pattern.h"

namespace varnek {
namespace {

using test::BgraPattern;
using test::ComparePictures;
using test::ToYuv420;
using test::Yuv420;

// One video stage with nothing around it. The instance is on the heap and owned here, so a new
// Converter starts with no scaler and no source picture from an earlier case.
struct Converter {
    std::unique_ptr<test::LoneVideoStage> inst = std::make_unique<test::LoneVideoStage>();

    Converter(int src_w, int src_h, AVPixelFormat src_fmt, int out_w, int out_h, AVPixelFormat out_fmt) {
        inst->snapshot.src_width = src_w;
        inst->snapshot.src_height = src_h;
        inst->snapshot.src_pix_fmt = src_fmt;
        inst->snapshot.out_width = out_w;
        inst->snapshot.out_height = out_h;
        inst->snapshot.out_pix_fmt = out_fmt;
        // The snapshot says what is wanted, but the conversion writes into this picture, so it
        // must exist before the first Push. A later change of out_width in the snapshot does not
        // resize it.
        EXPECT_EQ(AllocPackedPicture(&inst->video.enc_frame, out_fmt, out_w, out_h, kEncoderPictureFailures), 1);
    }
    // A stride of 0 stands for w * 4, also for the 4:2:0 codes. The parameter size_delta changes
    // only the size that is declared, not the buffer: with -1 a buffer of 1228800 bytes is
    // announced as 1228799. Failure cases can thus lie about the size while the memory stays
    // whole.
    int32_t Push(int32_t code, int w, int h, std::vector<uint8_t>& bytes, int stride = 0, int size_delta = 0) {
        VideoFrameDesc d{code, w, h, stride ? stride : w * 4, bytes.data(), int32_t(bytes.size()) + size_delta};
        return SwscalePicture_Varnek(&inst->video, &d);
    }
    Yuv420 Output() const { return test::FrameToYuv420(inst->video.enc_frame.frame.get()); }
};

// 1000 and 1004 both map to RGBA, so the pixel format does not tell which of the two codes a
// picture came with. The values on either side of the range give AV_PIX_FMT_NONE.
TEST(ImageFormatCodes, MapToPixelFormats) {
    EXPECT_EQ(ImageFormatToPixelFormat(1000), AV_PIX_FMT_RGBA);
    EXPECT_EQ(ImageFormatToPixelFormat(1001), AV_PIX_FMT_NV21);
    EXPECT_EQ(ImageFormatToPixelFormat(1002), AV_PIX_FMT_NV12);
    EXPECT_EQ(ImageFormatToPixelFormat(1003), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(ImageFormatToPixelFormat(1004), AV_PIX_FMT_RGBA);
    EXPECT_EQ(ImageFormatToPixelFormat(1005), AV_PIX_FMT_BGRA);
    EXPECT_EQ(ImageFormatToPixelFormat(999), AV_PIX_FMT_NONE);
    EXPECT_EQ(ImageFormatToPixelFormat(1006), AV_PIX_FMT_NONE);
}

// BGRA pictures through the fast paths and the scaler, against a reference
// conversion of the same pixels.
struct BgraCase {
    const char* name;
    int32_t code;
    int in_w, in_h, stride_pad;
    int out_w, out_h;
    AVPixelFormat out_fmt;
    // Whether sws_ctx exists after the push shows which path was taken; the picture alone could
    // not tell, as both paths come close to the reference.
    bool scaler_expected;
};

class BgraConversion : public ::testing::TestWithParam<BgraCase> {};

TEST_P(BgraConversion, MatchesReference) {
    const BgraCase& c = GetParam();
    Converter cv(c.in_w, c.in_h, AV_PIX_FMT_BGRA, c.out_w, c.out_h, c.out_fmt);
    // For the padded case this is 640 * 4 + 64 = 2624 bytes. The padding must be skipped at the
    // end of a row, or the rows would drift apart.
    const int stride = c.in_w * 4 + c.stride_pad;
    auto bgra = BgraPattern(c.in_w, c.in_h, 3, stride);
    ASSERT_EQ(cv.Push(c.code, c.in_w, c.in_h, bgra, stride), kOk);
    EXPECT_EQ(cv.inst->video.sws_ctx != nullptr, c.scaler_expected);
    // The reference reads the same bytes, so differences come from the conversion and the scaling
    // and not from the pattern.
    const Yuv420 want = ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, c.in_w, c.in_h, stride, c.out_w, c.out_h);
    const auto psnr = ComparePictures(cv.Output(), want);
    // A floor and not equality, since two scalers or two sets of rounding rules may differ
    // slightly. The minimum over the three planes is taken, so a bad chroma plane cannot hide
    // behind good luma.
    EXPECT_GE(psnr.Min(), 38.0) << psnr.y << " " << psnr.u << " " << psnr.v;
    // The pattern tells the channels apart: read as RGBA it no longer matches.
    const Yuv420 swapped = ToYuv420(bgra.data(), AV_PIX_FMT_RGBA, c.in_w, c.in_h, stride, c.out_w, c.out_h);
    EXPECT_LT(ComparePictures(cv.Output(), swapped).Min(), 30.0);
}

// The cases with equal sizes and code 1005 stay off the scaler, and a change of size needs it. The
// name function makes the case names part of the test names, so they have to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Paths, BgraConversion,
    ::testing::Values(BgraCase{"I420", 1005, 640, 480, 0, 640, 480, AV_PIX_FMT_YUV420P, false},
                      BgraCase{"I420Padded", 1005, 640, 480, 64, 640, 480, AV_PIX_FMT_YUV420P, false},
                      BgraCase{"NV12", 1005, 640, 480, 0, 640, 480, AV_PIX_FMT_NV12, false},
                      BgraCase{"Scaled", 1005, 800, 600, 0, 640, 360, AV_PIX_FMT_YUV420P, true},
                      BgraCase{"ScaledNV12", 1005, 800, 600, 0, 640, 360, AV_PIX_FMT_NV12, true},
                      BgraCase{"OddSource", 1005, 321, 241, 0, 320, 240, AV_PIX_FMT_YUV420P, true},
                      // 1000 never takes a fast path; the scaler reads it in the input format.
                      BgraCase{"Code1000", 1000, 640, 480, 0, 640, 480, AV_PIX_FMT_YUV420P, true}),
    [](const auto& info) { return info.param.name; });

// The fast path converts a pair of rows per call, 32 pixels at a step where
// the processor allows; the bytes must be those of one libyuv call over the
// whole picture, odd sizes, padding and every byte value (noise) included,
// and the channels' extremes, where the sums come nearest to overflowing.
TEST(BgraFastPath, ConvertsAsOneCallOverThePicture) {
    // The noise reaches byte values a smooth pattern may miss. The extremes fill draws 0 or 255
    // for each byte, since random() % 2 * 255 has no other results.
    enum Fill { kPattern, kNoise, kExtremes };
    struct Size {
        int w, h, pad;
        Fill fill;
    };
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (AVPixelFormat fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
        for (Size z :
             {Size{640, 480, 0, kPattern}, Size{321, 241, 12, kPattern}, Size{33, 7, 0, kPattern},
              Size{2, 1, 4, kPattern}, Size{1, 1, 0, kPattern}, Size{1280, 64, 0, kNoise}, Size{95, 9, 8, kNoise},
              Size{64, 2, 0, kNoise}, Size{31, 3, 0, kNoise}, Size{256, 16, 0, kExtremes}}) {
            Converter cv(z.w, z.h, AV_PIX_FMT_BGRA, z.w, z.h, fmt);
            // For 321 pixels and 12 bytes of padding this is 1296. The buffer is later cut to 1296
            // * 240 + 1284 = 312324 bytes, 12 fewer than 241 full rows, because the last row has
            // no padding behind it.
            const int stride = z.w * 4 + z.pad;
            auto bgra = BgraPattern(z.w, z.h, 4, stride);
            if (z.fill != kPattern)
                for (uint8_t& b : bgra) b = static_cast<uint8_t>(z.fill == kNoise ? random() : random() % 2 * 255);
            // Exactly the bytes the rows span, so that a read past them shows.
            bgra.resize(size_t(stride) * (z.h - 1) + z.w * 4);
            ASSERT_EQ(cv.Push(1005, z.w, z.h, bgra, stride), kOk) << z.w << "x" << z.h;
            // Chroma is rounded up for odd sizes: 321x241 gives 161x121, and a picture of 1x1
            // still has one chroma sample. Rounding down would lose the last column and row.
            const int cw = (z.w + 1) / 2, ch = (z.h + 1) / 2;
            std::vector<uint8_t> y(size_t(z.w) * z.h), u(size_t(cw) * ch), v(size_t(cw) * ch), uv(size_t(cw) * 2 * ch);
            const AVFrame* f = cv.inst->video.enc_frame.frame.get();
            // Gives the first row that differs, or -1 when none does, so a failure names the row.
            // It goes row by row because the frame's linesize may be larger than the width, while
            // the wanted plane has no gaps.
            const auto same = [&](const uint8_t* plane, int linesize, const std::vector<uint8_t>& want, int row) {
                for (int r = 0; r < int(want.size()) / row; ++r)
                    if (std::memcmp(plane + size_t(r) * linesize, want.data() + size_t(r) * row, row) != 0) return r;
                return -1;
            };
            // The interleaved formats have one chroma plane with rows of cw * 2 bytes, and I420
            // has two with rows of cw bytes, so they are converted and compared separately.
            if (fmt != AV_PIX_FMT_YUV420P) {
                (fmt == AV_PIX_FMT_NV12 ? libyuv::ARGBToNV12 : libyuv::ARGBToNV21)(bgra.data(), stride, y.data(), z.w,
                                                                                   uv.data(), cw * 2, z.w, z.h);
                EXPECT_EQ(same(f->data[1], f->linesize[1], uv, cw * 2), -1) << z.w << "x" << z.h;
            } else {
                libyuv::ARGBToI420(bgra.data(), stride, y.data(), z.w, u.data(), cw, v.data(), cw, z.w, z.h);
                EXPECT_EQ(same(f->data[1], f->linesize[1], u, cw), -1) << z.w << "x" << z.h;
                EXPECT_EQ(same(f->data[2], f->linesize[2], v, cw), -1) << z.w << "x" << z.h;
            }
            EXPECT_EQ(same(f->data[0], f->linesize[0], y, z.w), -1) << z.w << "x" << z.h;
        }
    }
}

// RGBA the same way, against libyuv's ABGR conversions: read as the general
// path reads it (packed, in the configured format), by the push's
// conversion in either push mode. Code 1000 is RGBA per picture; the bytes
// follow the configured RGBA.
TEST(RgbaFastPath, ConvertsAsLibyuvDoes) {
    enum Fill { kPattern, kNoise, kExtremes };
    struct Size {
        int w, h;
        Fill fill;
    };
    std::mt19937 random(11);
    for (AVPixelFormat fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
        for (Size z : {Size{640, 480, kPattern}, Size{321, 241, kPattern}, Size{33, 7, kPattern}, Size{1, 1, kPattern},
                       Size{1280, 64, kNoise}, Size{95, 9, kNoise}, Size{256, 16, kExtremes}}) {
            // Both codes map to RGBA and the configured input is RGBA, so the same bytes are
            // expected for them.
            for (int32_t code : {VARNEK_IMAGE_RGBA, VARNEK_IMAGE_RGBA_OR_BGRA}) {
                Converter cv(z.w, z.h, AV_PIX_FMT_RGBA, z.w, z.h, fmt);
                auto rgba = BgraPattern(z.w, z.h, 4);
                if (z.fill != kPattern)
                    for (uint8_t& b : rgba) b = static_cast<uint8_t>(z.fill == kNoise ? random() : random() % 2 * 255);
                const int cw = (z.w + 1) / 2, ch = (z.h + 1) / 2;
                // The planes lie one behind the other in want. At 321x241 that is 77361 bytes of
                // luma and two times 19481 of chroma, 116323 together, and the slot must have this
                // size too.
                const int y_size = z.w * z.h, c_size = cw * ch;
                std::vector<uint8_t> want(size_t(y_size) + 2 * c_size);
                if (fmt != AV_PIX_FMT_YUV420P)
                    (fmt == AV_PIX_FMT_NV12 ? libyuv::ABGRToNV12 : libyuv::ABGRToNV21)(
                        rgba.data(), z.w * 4, want.data(), z.w, want.data() + y_size, cw * 2, z.w, z.h);
                else
                    libyuv::ABGRToI420(rgba.data(), z.w * 4, want.data(), z.w, want.data() + y_size, cw,
                                       want.data() + y_size + c_size, cw, z.w, z.h);
                const std::string at = std::to_string(z.w) + "x" + std::to_string(z.h) + " " + std::to_string(code);
                // Push mode 0: into the encoder picture (packed, align 1, in the test).
                ASSERT_EQ(cv.Push(code, z.w, z.h, rgba), kOk) << at;
                const AVFrame* f = cv.inst->video.enc_frame.frame.get();
                // A single comparison over the whole picture works only because the planes follow
                // each other without gaps. It covers luma and chroma at once.
                EXPECT_EQ(std::memcmp(f->data[0], want.data(), want.size()), 0) << at;
                // Push mode 1: into the slot, the encoder picture's layout.
                VideoFrameDesc d{code, z.w, z.h, z.w * 4, rgba.data(), int32_t(rgba.size())};
                // The order a caller has to keep: ask whether this picture is converted during the
                // push, get the size from ConvertedPictureSize, provide a slot of that size, then
                // convert into it.
                ASSERT_TRUE(ConvertedOnPush(&cv.inst->video, ImageFormatToPixelFormat(code), z.w, z.h)) << at;
                ASSERT_EQ(ConvertedPictureSize(&cv.inst->video), int32_t(want.size())) << at;
                std::vector<uint8_t> slot(want.size());
                ConvertOnPushInto(&cv.inst->video, &d, slot.data());
                EXPECT_EQ(slot, want) << at;
            }
        }
    }
}

// Push mode 1 converts pictures stepped 3:2 or 2:1 (and 4:2:0 pictures in
// another 4:2:0 format at the output size) into the slot on the host's
// thread, with scratch of its own: the bytes must be those the encode
// thread's conversion gives (push mode 0's); other steps are stored as they
// came.
TEST(ScaledOnPush, GivesTheEncodeThreadsPicture) {
    // The field on_push is the expected answer of ConvertedOnPush. 480x360 to 320x240 is 3:2 and
    // 640x480 to 320x240 is 2:1, so both are taken; 482x362 fits neither step and enlarging is
    // left out. 640x482 to 320x241 is exactly 2:1 and is still not taken; its output height is
    // odd.
    struct Step {
        AVPixelFormat in, out;
        int in_w, in_h, out_w, out_h;
        bool on_push;
    };
    std::mt19937 random(8);
    for (Step z : {Step{AV_PIX_FMT_RGBA, AV_PIX_FMT_YUV420P, 480, 360, 320, 240, true},
                   Step{AV_PIX_FMT_BGRA, AV_PIX_FMT_NV12, 480, 360, 320, 240, true},
                   Step{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, 640, 480, 320, 240, true},
                   Step{AV_PIX_FMT_RGBA, AV_PIX_FMT_NV12, 1920, 1080, 960, 540, true},
                   Step{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, 482, 362, 320, 240, false},
                   Step{AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, 320, 240, 640, 480, false},
                   Step{AV_PIX_FMT_NV12, AV_PIX_FMT_NV12, 1920, 1080, 1280, 720, true},
                   Step{AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, 640, 480, 320, 240, true},
                   Step{AV_PIX_FMT_NV21, AV_PIX_FMT_NV12, 3840, 2160, 1920, 1080, true},
                   Step{AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P, 480, 360, 320, 240, true},
                   Step{AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, 480, 360, 320, 240, true},
                   Step{AV_PIX_FMT_NV21, AV_PIX_FMT_YUV420P, 320, 240, 320, 240, true},
                   Step{AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, 640, 482, 320, 241, false},
                   // An encoder that takes NV21 as the host gives it.
                   Step{AV_PIX_FMT_NV21, AV_PIX_FMT_NV21, 1920, 1080, 1280, 720, true},
                   Step{AV_PIX_FMT_NV21, AV_PIX_FMT_NV21, 640, 480, 320, 240, true},
                   Step{AV_PIX_FMT_NV12, AV_PIX_FMT_NV21, 480, 360, 320, 240, true},
                   Step{AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV21, 640, 480, 320, 240, true},
                   Step{AV_PIX_FMT_BGRA, AV_PIX_FMT_NV21, 480, 360, 320, 240, true},
                   Step{AV_PIX_FMT_RGBA, AV_PIX_FMT_NV21, 320, 240, 320, 240, true}}) {
        Converter cv(z.in_w, z.in_h, z.in, z.out_w, z.out_h, z.out);
        // The configured format and the code of the picture are kept in step, so what is compared
        // is two ways of converting the same picture.
        const int32_t code = z.in == AV_PIX_FMT_RGBA      ? VARNEK_IMAGE_RGBA
                             : z.in == AV_PIX_FMT_BGRA    ? VARNEK_IMAGE_BGRA
                             : z.in == AV_PIX_FMT_NV12    ? VARNEK_IMAGE_NV12
                             : z.in == AV_PIX_FMT_NV21    ? VARNEK_IMAGE_NV21
                                                          : VARNEK_IMAGE_YUV420P;
        const std::string at = std::to_string(z.in_w) + "x" + std::to_string(z.in_h) + " " + std::to_string(code);
        ASSERT_EQ(ConvertedOnPush(&cv.inst->video, ImageFormatToPixelFormat(code), z.in_w, z.in_h), z.on_push)
            << at;
        // Such a picture is stored as it came, so there is no slot conversion to compare.
        if (!z.on_push) continue;
        std::vector<uint8_t> bytes(size_t(av_image_get_buffer_size(z.in, z.in_w, z.in_h, 1)));
        for (uint8_t& b : bytes) b = uint8_t(random());
        // RGBA and BGRA take four bytes per pixel. For the 4:2:0 formats the stride is that of the
        // luma rows, one byte per pixel.
        const int stride = z.in == AV_PIX_FMT_RGBA || z.in == AV_PIX_FMT_BGRA ? z.in_w * 4 : z.in_w;
        // The encoder picture is filled first and then serves as the expected result for the slot.
        // Both conversions read the same noise, which the first must therefore leave unchanged.
        ASSERT_EQ(cv.Push(code, z.in_w, z.in_h, bytes, stride), kOk) << at;
        const AVFrame* f = cv.inst->video.enc_frame.frame.get();
        const int32_t size = ConvertedPictureSize(&cv.inst->video);
        std::vector<uint8_t> slot(size);
        VideoFrameDesc d{code, z.in_w, z.in_h, stride, bytes.data(), int32_t(bytes.size())};
        ASSERT_TRUE(ConvertOnPushInto(&cv.inst->video, &d, slot.data())) << at;
        // As many bytes are compared as the slot holds, starting at the luma plane. At 320x240
        // that is 76800 of luma and 38400 of chroma, 115200 in all.
        EXPECT_EQ(std::memcmp(slot.data(), f->data[0], size), 0) << at;
    }
}

// Pictures already in the encoder's format and size are copied unchanged.
struct CopyCase {
    const char* name;
    int32_t code;
    AVPixelFormat fmt;
    int w, h;
};

class DirectCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(DirectCopy, KeepsEveryPlane) {
    const CopyCase& c = GetParam();
    Converter cv(c.w, c.h, c.fmt, c.w, c.h, c.fmt);
    auto bgra = BgraPattern(c.w, c.h, 5);
    // The picture goes through BGRA once, before the test starts. From then on it is the reference
    // itself, so that loss does not count against the copy.
    const Yuv420 pic = ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, c.w, c.h, 0, c.w, c.h);
    auto bytes = test::PackYuv(pic, c.fmt);
    ASSERT_EQ(cv.Push(c.code, c.w, c.h, bytes), kOk);
    // No scaler may appear, since one could return nearly the same picture and hide that the copy
    // was not taken.
    EXPECT_EQ(cv.inst->video.sws_ctx, nullptr);
    const auto psnr = ComparePictures(cv.Output(), pic);
    EXPECT_EQ(psnr.Min(), 99) << psnr.y << " " << psnr.u << " " << psnr.v;
    // The byte count must fit exactly in both directions. At 640x480 it is 460800, and 460801 is
    // refused just like 460799.
    EXPECT_EQ(cv.Push(c.code, c.w, c.h, bytes, 0, +1), Fail(851, kInvalid));
    EXPECT_EQ(cv.Push(c.code, c.w, c.h, bytes, 0, -1), Fail(851, kInvalid));
}

INSTANTIATE_TEST_SUITE_P(Formats, DirectCopy,
                         ::testing::Values(CopyCase{"YUV420P", 1003, AV_PIX_FMT_YUV420P, 640, 480},
                                           CopyCase{"NV12", 1002, AV_PIX_FMT_NV12, 640, 480},
                                           CopyCase{"NV21", 1001, AV_PIX_FMT_NV21, 640, 480},
                                           CopyCase{"OddYUV420P", 1003, AV_PIX_FMT_YUV420P, 321, 241},
                                           CopyCase{"OddNV12", 1002, AV_PIX_FMT_NV12, 321, 241}),
                         [](const auto& info) { return info.param.name; });

TEST(DirectCopyTruncated, OddSizeAcceptsTheTruncatedByteCount) {
    Converter cv(321, 241, AV_PIX_FMT_YUV420P, 321, 241, AV_PIX_FMT_YUV420P);
    // For 321x241 the area is 77361 and a quarter of it, cut off, is 19340, which makes 116041
    // bytes. With chroma rounded up it would be 116323. The shorter count is accepted as well, but
    // one byte more than it fits neither and is refused.
    const int area = 321 * 241;
    std::vector<uint8_t> bytes(area + 2 * (area / 4), 0x80);
    EXPECT_EQ(cv.Push(1003, 321, 241, bytes), kOk);
    EXPECT_EQ(cv.Push(1003, 321, 241, bytes, 0, 1), Fail(851, kInvalid));
}

TEST(DirectCopyTruncated, OnlyFourTwoZeroPicturesHaveATruncatedByteCount) {
    // An encoder that takes RGBA: a picture with the 4:2:0 byte count has no
    // chroma planes to go into.
    Converter cv(640, 480, AV_PIX_FMT_RGBA, 640, 480, AV_PIX_FMT_RGBA);
    // 640 * 480 * 3 / 2 = 460800 bytes is a full 4:2:0 picture but far below the 1228800 that RGBA
    // needs. The shorter count must therefore be tied to the format and not to the size alone.
    std::vector<uint8_t> bytes(640 * 480 * 3 / 2, 0x80);
    EXPECT_EQ(cv.Push(1004, 640, 480, bytes), Fail(851, kInvalid));
    std::vector<uint8_t> whole(640 * 480 * 4, 0x80);
    EXPECT_EQ(cv.Push(1004, 640, 480, whole), kOk);
}

TEST(GeneralPath, RebuildsOnEverySizeChange) {
    Converter cv(640, 480, AV_PIX_FMT_BGRA, 640, 360, AV_PIX_FMT_YUV420P);
    // The sizes cover a first picture, a change, the same size again and a change back. The third
    // push must work with what the second one built, and the fourth must not find leftovers of the
    // larger picture.
    for (auto [w, h] : {std::pair{640, 480}, {800, 600}, {800, 600}, {640, 480}}) {
        // The pattern depends on the width, so an output left over from a picture of the other
        // size would not match.
        auto bgra = BgraPattern(w, h, w);
        ASSERT_EQ(cv.Push(1005, w, h, bgra), kOk) << w;
        // The push writes the picture's size back into the snapshot, which is how the next push
        // knows whether the size has changed. The source block follows it: 800 * 600 * 4 = 1920000
        // bytes.
        EXPECT_EQ(cv.inst->snapshot.src_width, w);
        EXPECT_EQ(cv.inst->snapshot.src_height, h);
        EXPECT_EQ(cv.inst->video.src_frame.block_size, w * h * 4);
        const auto psnr = ComparePictures(cv.Output(), ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, w, h, 0, 640, 360));
        EXPECT_GE(psnr.Min(), 38.0) << w;
    }
}

TEST(GeneralPath, SplitsInterleavedChromaOfAnySize) {
    for (auto fmt : {AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
        // The odd size has 161 chroma pairs in a row and 121 such rows, so a loop over w / 2 would
        // leave out the last pair.
        for (auto [w, h] : {std::pair{640, 480}, {321, 241}}) {
            Converter cv(w, h, fmt, w, h, AV_PIX_FMT_YUV420P);
            auto bgra = BgraPattern(w, h, 2);
            const Yuv420 pic = ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, w, h, 0, w, h);
            auto bytes = test::PackYuv(pic, fmt);
            ASSERT_EQ(cv.Push(fmt == AV_PIX_FMT_NV12 ? 1002 : 1001, w, h, bytes), kOk) << w;
            // Splitting only moves bytes, so nothing may be lost. Swapped U and V, the one
            // difference between the two formats, would show here.
            EXPECT_EQ(ComparePictures(cv.Output(), pic).Min(), 99) << w;
        }
    }
}

TEST(GeneralPath, ReadsThePictureInTheConfiguredFormat) {
    // An NV12 picture where the input is configured as BGRA is read as BGRA.
    Converter cv(640, 480, AV_PIX_FMT_BGRA, 640, 480, AV_PIX_FMT_YUV420P);
    // These are 640 * 480 * 4 bytes of BGRA sent under the code for NV12. The size fits the
    // configured format and the picture is accepted, so on this path the code does not decide how
    // the bytes are read.
    auto bytes = BgraPattern(640, 480, 1);
    ASSERT_EQ(cv.Push(1002, 640, 480, bytes), kOk);
    const auto psnr = ComparePictures(cv.Output(), ToYuv420(bytes.data(), AV_PIX_FMT_BGRA, 640, 480, 0, 640, 480));
    EXPECT_GE(psnr.Min(), 38.0);
}

TEST(ConversionFailures, RefusesWithoutTouchingMemoryOutside) {
    auto bgra = BgraPattern(640, 480, 0);
    {
        Converter cv(640, 480, AV_PIX_FMT_BGRA, 640, 480, AV_PIX_FMT_YUV420P);
        // The size and stride are right, so the null pointer is the only thing to refuse.
        VideoFrameDesc d{1005, 640, 480, 2560, nullptr, 2560 * 480};
        EXPECT_EQ(SwscalePicture_Varnek(&cv.inst->video, &d), VARNEK_ERR_PICTURE_NO_DATA);
        // 2556 is one pixel less than the 640 * 4 = 2560 bytes of a row, so rows would overlap.
        EXPECT_EQ(cv.Push(1005, 640, 480, bgra, 2556), VARNEK_ERR_PICTURE_STRIDE);
        EXPECT_EQ(cv.Push(1005, 640, 480, bgra, 0, -1), VARNEK_ERR_PICTURE_SHORT);
        // The last row needs only its pixels, not a full stride.
        auto padded = BgraPattern(640, 480, 0, 2600);
        // The rows need 2600 * 479 + 2560 = 1247960 bytes. The buffer has 2600 * 480 = 1248000, so
        // a declared size 40 lower is just enough and one 41 lower is a byte short.
        EXPECT_EQ(cv.Push(1005, 640, 480, padded, 2600, -40), kOk);
        EXPECT_EQ(cv.Push(1005, 640, 480, padded, 2600, -41), VARNEK_ERR_PICTURE_SHORT);
    }
    {
        // General path: the bytes must be exactly the source picture.
        Converter cv(640, 480, AV_PIX_FMT_BGRA, 320, 240, AV_PIX_FMT_YUV420P);
        // One byte above the 1228800 of the source picture. The fast path puts up with extra
        // bytes, as the padded pictures above show, but the general path does not.
        std::vector<uint8_t> big(640 * 480 * 4 + 1);
        EXPECT_EQ(cv.Push(1005, 640, 480, big), VARNEK_ERR_PICTURE_OVERSIZE);
        EXPECT_EQ(cv.Push(1005, 640, 480, bgra, 0, -1), VARNEK_ERR_PICTURE_SHORT);
        // The declared size comes out as -1 here, which must be refused as too short and not read
        // as a huge unsigned number.
        EXPECT_EQ(cv.Push(1005, 640, 480, bgra, 0, -int32_t(bgra.size()) - 1), VARNEK_ERR_PICTURE_SHORT);
        // A size the picture cannot be allocated for.
        EXPECT_EQ(cv.Push(1005, -1, 480, bgra), Fail(886, kFailed));
    }
    {
        // Same size and format on both sides: no scaler for a picture that
        // does not take the direct copy.
        Converter cv(640, 480, AV_PIX_FMT_YUV420P, 640, 480, AV_PIX_FMT_YUV420P);
        // 460800 bytes suit NV12 and the configured YUV420P alike, so the size check passes. The
        // code keeps the picture from the direct copy, and with nothing to scale or convert there
        // is no scaler, which is what fails.
        std::vector<uint8_t> nv12(640 * 480 * 3 / 2);
        EXPECT_EQ(cv.Push(1002, 640, 480, nv12), Fail(905, kFailed));
    }
    {
        // The direct copy needs a source picture of the configured size.
        Converter cv(0, 0, AV_PIX_FMT_YUV420P, 640, 480, AV_PIX_FMT_YUV420P);
        // The bytes are right for 640x480, but the configured source is 0x0, so this failure comes
        // from the configuration and not from the picture.
        std::vector<uint8_t> yuv(640 * 480 * 3 / 2);
        EXPECT_EQ(cv.Push(1003, 640, 480, yuv), Fail(948, kFailed));
    }
    {
        // A scaler the configured sizes cannot give.
        Converter cv(640, 480, AV_PIX_FMT_YUV420P, 640, 480, AV_PIX_FMT_YUV420P);
        // Set after the encoder picture was allocated at full size, so the scaler is the only step
        // that meets a width of 0.
        cv.inst->snapshot.out_width = 0;
        // Called directly, the function reports its own failure. The push below runs into the same
        // obstacle while it rebuilds for the new size and reports it under a value of its own, so
        // the two places can be told apart.
        EXPECT_EQ(AllocSourceFrame(&cv.inst->video), Fail(956, kFailed));
        std::vector<uint8_t> small(320 * 240 * 3 / 2);  // read as the configured YUV420P
        EXPECT_EQ(cv.Push(1005, 320, 240, small), Fail(892, kFailed));
    }
}

}  // namespace
}  // namespace varnek
