#include "video/picture_scaling.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace varnek {
namespace {

// The 3:2 step has a filter of its own; it must give libyuv's bilinear
// picture (to a level of rounding), the columns past the last 16 and
// chroma planes that are not 3:2 themselves included. Noise, so that a
// pixel taken from the wrong place shows.
TEST(PictureScaling, ThreeToTwoIsLibyuvsBilinear) {
    struct Size {
        int sw, sh, dw, dh;
    };
    std::mt19937 random(3);
    for (Size z : {Size{480, 360, 320, 240}, Size{1920, 1080, 1280, 720}, Size{102, 6, 68, 4}, Size{6, 6, 4, 4},
                   Size{18, 12, 12, 8}, Size{640, 480, 320, 240}}) {
        const int scw = (z.sw + 1) / 2, sch = (z.sh + 1) / 2, cw = (z.dw + 1) / 2, ch = (z.dh + 1) / 2;
        std::vector<uint8_t> src(size_t(z.sw) * z.sh + 2 * size_t(scw) * sch);
        for (uint8_t& b : src) b = uint8_t(random());
        const size_t out_size = size_t(z.dw) * z.dh + 2 * size_t(cw) * ch;
        std::vector<uint8_t> got(out_size), want(out_size);
        std::vector<uint8_t> scratch(
            size_t(ScratchBytes(AV_PIX_FMT_YUV420P, z.sw, z.sh, AV_PIX_FMT_YUV420P, z.dw, z.dh)));
        uint8_t* dst[3] = {got.data(), got.data() + z.dw * z.dh, got.data() + z.dw * z.dh + cw * ch};
        const int dl[3] = {z.dw, cw, cw};
        ASSERT_EQ(PackedToPlanes(src.data(), AV_PIX_FMT_YUV420P, z.sw, z.sh, scratch.data(), dst, dl,
                                 AV_PIX_FMT_YUV420P, z.dw, z.dh),
                  0);
        const uint8_t* s = src.data();
        libyuv::I420Scale(s, z.sw, s + z.sw * z.sh, scw, s + z.sw * z.sh + scw * sch, scw, z.sw, z.sh, want.data(),
                          z.dw, want.data() + z.dw * z.dh, cw, want.data() + z.dw * z.dh + cw * ch, cw, z.dw, z.dh,
                          libyuv::kFilterBilinear);
        int worst = 0;
        for (size_t i = 0; i < out_size; ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        EXPECT_LE(worst, 1) << z.sw << "x" << z.sh;
    }
}

// BGRA and RGBA stepped 3:2 or 2:1 are converted and scaled a strip of rows
// at a time: the picture must be libyuv's conversion at the input size then
// its bilinear scale, seams between the strips included, both encoder formats.
TEST(PictureScaling, StripsAreTheWholePictureConvertedThenScaled) {
    struct Size {
        int sw, sh, dw, dh;
    };
    std::mt19937 random(5);
    for (AVPixelFormat out : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        for (AVPixelFormat in : {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA}) {
            for (Size z : {Size{480, 360, 320, 240}, Size{640, 480, 320, 240}, Size{12, 12, 8, 8}, Size{8, 8, 4, 4},
                           Size{1920, 1080, 1280, 720}}) {
                std::vector<uint8_t> src(size_t(z.sw) * z.sh * 4);
                for (uint8_t& b : src) b = uint8_t(random());
                const int scw = z.sw / 2, sch = z.sh / 2, cw = z.dw / 2, ch = z.dh / 2;
                std::vector<uint8_t> planar(size_t(z.sw) * z.sh + 2 * size_t(scw) * sch);
                uint8_t* py = planar.data();
                uint8_t* pu = py + z.sw * z.sh;
                uint8_t* pv = pu + scw * sch;
                (in == AV_PIX_FMT_RGBA ? libyuv::ABGRToI420 : libyuv::ARGBToI420)(src.data(), z.sw * 4, py, z.sw, pu,
                                                                                  scw, pv, scw, z.sw, z.sh);
                const size_t out_size = size_t(z.dw) * z.dh + 2 * size_t(cw) * ch;
                std::vector<uint8_t> want(out_size), u(size_t(cw) * ch), v(size_t(cw) * ch);
                libyuv::I420Scale(py, z.sw, pu, scw, pv, scw, z.sw, z.sh, want.data(), z.dw, u.data(), cw, v.data(), cw,
                                  z.dw, z.dh, libyuv::kFilterBilinear);
                uint8_t* w1 = want.data() + z.dw * z.dh;
                if (out == AV_PIX_FMT_NV12) {
                    libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, w1, 2 * cw, cw, ch);
                } else {
                    std::copy(u.begin(), u.end(), w1);
                    std::copy(v.begin(), v.end(), w1 + cw * ch);
                }
                std::vector<uint8_t> got(out_size);
                std::vector<uint8_t> scratch(size_t(ScratchBytes(in, z.sw, z.sh, out, z.dw, z.dh)));
                uint8_t* dst[3] = {got.data(), got.data() + z.dw * z.dh, got.data() + z.dw * z.dh + cw * ch};
                const int dl[3] = {z.dw, out == AV_PIX_FMT_NV12 ? 2 * cw : cw, cw};
                ASSERT_EQ(PackedToPlanes(src.data(), in, z.sw, z.sh, scratch.data(), dst, dl, out, z.dw, z.dh), 0);
                int worst = 0;
                for (size_t i = 0; i < out_size; ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
                EXPECT_LE(worst, 1) << z.sw << "x" << z.sh << " " << in << " " << out;
            }
        }
    }
}

}  // namespace
}  // namespace varnek
