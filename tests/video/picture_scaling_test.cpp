#include "video/picture_scaling.h"

#include "base/result.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace varnek {
namespace {

// The 3:2 step has a filter of its own, and 4:2:0 pictures at the strips'
// sizes are scaled a row pair at a time, their chroma interleaved, split or
// swapped on the way (NV21 encoders included): each must give libyuv's bilinear picture of the planar
// source (to a level of rounding), the columns past the last 16 and chroma
// planes that are not 3:2 themselves included, for every input and encoder
// format. Noise, so that a pixel taken from the wrong place shows.
TEST(PictureScaling, FourTwoZeroIsLibyuvsBilinear) {
    struct Size {
        int sw, sh, dw, dh;
    };
    std::mt19937 random(3);
    for (AVPixelFormat in : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
        for (AVPixelFormat out : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
            for (Size z : {Size{480, 360, 320, 240}, Size{1920, 1080, 1280, 720}, Size{102, 6, 68, 4},
                           Size{6, 6, 4, 4}, Size{18, 12, 12, 8}, Size{640, 480, 320, 240}, Size{200, 8, 100, 4},
                           Size{3840, 2160, 1920, 1080}, Size{100, 50, 50, 25}}) {
                const int scw = (z.sw + 1) / 2, sch = (z.sh + 1) / 2, cw = (z.dw + 1) / 2, ch = (z.dh + 1) / 2;
                const size_t area = size_t(z.sw) * z.sh, quarter = size_t(scw) * sch;
                std::vector<uint8_t> planar(area + 2 * quarter);
                for (uint8_t& b : planar) b = uint8_t(random());
                const uint8_t* py = planar.data();
                const uint8_t* pu = py + area;
                const uint8_t* pv = pu + quarter;
                std::vector<uint8_t> src = planar;
                if (in != AV_PIX_FMT_YUV420P)
                    libyuv::MergeUVPlane(in == AV_PIX_FMT_NV12 ? pu : pv, scw, in == AV_PIX_FMT_NV12 ? pv : pu, scw,
                                         src.data() + area, 2 * scw, scw, sch);
                const size_t out_area = size_t(z.dw) * z.dh, out_quarter = size_t(cw) * ch;
                std::vector<uint8_t> want(out_area + 2 * out_quarter), got(want.size());
                std::vector<uint8_t> u(out_quarter), v(out_quarter);
                libyuv::I420Scale(py, z.sw, pu, scw, pv, scw, z.sw, z.sh, want.data(), z.dw, u.data(), cw, v.data(),
                                  cw, z.dw, z.dh, libyuv::kFilterBilinear);
                if (out != AV_PIX_FMT_YUV420P) {
                    const bool vu = out == AV_PIX_FMT_NV21;
                    libyuv::MergeUVPlane(vu ? v.data() : u.data(), cw, vu ? u.data() : v.data(), cw,
                                         want.data() + out_area, 2 * cw, cw, ch);
                } else {
                    std::copy(u.begin(), u.end(), want.begin() + out_area);
                    std::copy(v.begin(), v.end(), want.begin() + out_area + out_quarter);
                }
                std::vector<uint8_t> scratch(size_t(ScratchBytes(in, z.sw, z.sh, out, z.dw, z.dh)));
                uint8_t* dst[3] = {got.data(), got.data() + out_area, got.data() + out_area + out_quarter};
                const int dl[3] = {z.dw, out != AV_PIX_FMT_YUV420P ? 2 * cw : cw, cw};
                ASSERT_EQ(PackedToPlanes(src.data(), in, z.sw, z.sh, scratch.data(), dst, dl, out, z.dw, z.dh), kOk);
                int worst = 0;
                double drift = 0;
                for (size_t i = 0; i < want.size(); ++i) {
                    worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
                    drift += int(got[i]) - int(want[i]);
                }
                EXPECT_LE(worst, 1) << z.sw << "x" << z.sh << " " << in << " " << out;
                // A rounding off by one the same way everywhere stays within
                // the bound above but moves the picture as a whole.
                EXPECT_LT(std::abs(drift / double(want.size())), 0.05) << z.sw << "x" << z.sh << " " << in << " " << out;
            }
        }
    }
}

// BGRA and RGBA stepped 3:2 or 2:1 are converted and scaled a strip of rows
// at a time: the picture must be libyuv's conversion at the input size then
// its bilinear scale, seams between the strips included, every encoder
// format; except that 2:1 chroma is BT.601 of each 4 x 4 block's mean,
// rounded once (the columns past the last 32 included), where libyuv's
// floors each pixel pair's first.
TEST(PictureScaling, StripsAreTheWholePictureConvertedThenScaled) {
    struct Size {
        int sw, sh, dw, dh;
    };
    std::mt19937 random(5);
    for (AVPixelFormat out : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NV21}) {
        for (AVPixelFormat in : {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA}) {
            for (Size z : {Size{480, 360, 320, 240}, Size{640, 480, 320, 240}, Size{12, 12, 8, 8}, Size{8, 8, 4, 4},
                           Size{1920, 1080, 1280, 720}, Size{200, 8, 100, 4}}) {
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
                if (z.sw == 2 * z.dw) {
                    for (int cy = 0; cy < ch; ++cy)
                        for (int cx = 0; cx < cw; ++cx) {
                            double mu = 0, mv = 0;
                            for (int dy = 0; dy < 4; ++dy)
                                for (int dx = 0; dx < 4; ++dx) {
                                    const uint8_t* p = src.data() + (size_t(4 * cy + dy) * z.sw + 4 * cx + dx) * 4;
                                    const double r = p[in == AV_PIX_FMT_RGBA ? 0 : 2], g = p[1],
                                                 b = p[in == AV_PIX_FMT_RGBA ? 2 : 0];
                                    mu += (-37.945 * r - 74.494 * g + 112.439 * b) / 256 / 16;
                                    mv += (112.439 * r - 94.154 * g - 18.285 * b) / 256 / 16;
                                }
                            u[size_t(cy) * cw + cx] = uint8_t(std::lround(128 + mu));
                            v[size_t(cy) * cw + cx] = uint8_t(std::lround(128 + mv));
                        }
                }
                uint8_t* w1 = want.data() + z.dw * z.dh;
                if (out != AV_PIX_FMT_YUV420P) {
                    const bool vu = out == AV_PIX_FMT_NV21;
                    libyuv::MergeUVPlane(vu ? v.data() : u.data(), cw, vu ? u.data() : v.data(), cw, w1, 2 * cw, cw,
                                         ch);
                } else {
                    std::copy(u.begin(), u.end(), w1);
                    std::copy(v.begin(), v.end(), w1 + cw * ch);
                }
                std::vector<uint8_t> got(out_size);
                std::vector<uint8_t> scratch(size_t(ScratchBytes(in, z.sw, z.sh, out, z.dw, z.dh)));
                uint8_t* dst[3] = {got.data(), got.data() + z.dw * z.dh, got.data() + z.dw * z.dh + cw * ch};
                const int dl[3] = {z.dw, out != AV_PIX_FMT_YUV420P ? 2 * cw : cw, cw};
                ASSERT_EQ(PackedToPlanes(src.data(), in, z.sw, z.sh, scratch.data(), dst, dl, out, z.dw, z.dh), kOk);
                int worst = 0;
                for (size_t i = 0; i < out_size; ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
                EXPECT_LE(worst, 1) << z.sw << "x" << z.sh << " " << in << " " << out;
                // 2:1 luma is libyuv's own box over the rows' luma: the same bytes.
                if (z.sw == 2 * z.dw) {
                    EXPECT_TRUE(std::equal(got.begin(), got.begin() + z.dw * z.dh, want.begin()))
                        << z.sw << "x" << z.sh << " " << in << " " << out;
                }
                // Rounded, not floored: no drift of the chroma as a whole.
                if (z.sw == 2 * z.dw && cw * ch >= 64) {
                    double drift = 0;
                    for (size_t i = size_t(z.dw) * z.dh; i < out_size; ++i) drift += int(got[i]) - int(want[i]);
                    EXPECT_LT(std::abs(drift / double(out_size - size_t(z.dw) * z.dh)), 0.1)
                        << z.sw << "x" << z.sh << " " << in << " " << out;
                }
            }
        }
    }
}

// What the caller must route to libswscale is refused with its value, and
// the output planes are left as they were.
TEST(PictureScaling, RefusedStepsWriteNothing) {
    struct Case {
        AVPixelFormat in, out;
        int sw, sh, dw, dh;
    } cases[] = {
        {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, 96, 48, 32, 16},     // 3:1
        {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, 32, 16, 64, 32},     // growing
        {AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P, 32, 16, 32, 16},    // a format libyuv does not take here
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, 32, 16, 32, 16},  // no 4:2:0 encoder format
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> src(size_t(c.sw) * c.sh * 4, 77), scratch(size_t(c.sw) * c.sh * 8);
        std::vector<uint8_t> got(size_t(c.dw) * c.dh * 3, 5);
        uint8_t* dst[3] = {got.data(), got.data() + c.dw * c.dh, got.data() + 2 * c.dw * c.dh};
        const int dl[3] = {c.dw, c.dw, c.dw};
        EXPECT_EQ(PackedToPlanes(src.data(), c.in, c.sw, c.sh, scratch.data(), dst, dl, c.out, c.dw, c.dh),
                  VARNEK_ERR_SCALE)
            << c.sw << "x" << c.sh << " " << c.in << " " << c.out;
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 5; }));
    }
}

}  // namespace
}  // namespace varnek
