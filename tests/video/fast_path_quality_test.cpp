// Every input format and size on its conversion path, through the C
// interface and back from the file: the decoded picture against the source
// scaled by libswscale's bicubic, as good as that reference encoded the same
// way (what the scaler's path gave), and a bar picture's colours in place.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "instance/encoder_instance.h"
#include "setup/start_helpers.h"
#include "support/picture_decode.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"
#include "video/picture_conversion.h"

namespace varnek {
namespace {

using test::Yuv420;

// White, yellow, cyan, green, magenta, red, blue, black as R, G, B.
constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// BGRA: eight bars across the upper half, the gradients of BgraPattern below
// with a grain of a few levels, as a camera or a screen's content has, so
// that the encoder loses about what it loses on real pictures.
std::vector<uint8_t> BarPicture(int w, int h) {
    auto px = test::BgraPattern(w, h, 1);
    uint32_t seed = 12345;
    for (size_t i = 0; i < px.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        if (i % 4 != 3) px[i] = static_cast<uint8_t>(std::clamp(int(px[i]) + int(seed >> 28) - 8, 0, 255));
    }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* bar = kBars[x * 8 / w];
            uint8_t* p = px.data() + (size_t(y) * w + x) * 4;
            p[0] = bar[2], p[1] = bar[1], p[2] = bar[0];
        }
    return px;
}

constexpr int32_t kBgra = VARNEK_IMAGE_BGRA, kRgba = VARNEK_IMAGE_RGBA, kNv12 = VARNEK_IMAGE_NV12,
                  kNv21 = VARNEK_IMAGE_NV21, kI420 = VARNEK_IMAGE_YUV420P;

struct Case {
    const char* name;
    int32_t code;  // configured input format and per-picture code
    int in_w, in_h, out_w, out_h;
    int push_mode = 0;
    AVPixelFormat out_fmt = AV_PIX_FMT_YUV420P;
    int32_t picture_code = 0;  // the per-picture code when it differs
    // dB the picture may fall below the scaler's. libyuv's RGB conversion,
    // whose bytes the fast paths keep, loses 0.2 (Y) to 0.8 dB (U) to
    // libswscale's at the same size, and 0.3 to 0.55 dB scaled, measured in
    // 4:2:0 against libswscale's own conversion: its chroma is filtered 2 x 2,
    // libswscale's by a bicubic of eight rows, and every difference from
    // that filter counts as loss.
    double margin = 0.3;
    // 4-byte input, in R, G and B against the source (scaled by libswscale's
    // bicubic), where no converter's filter is the measure.
    double rgb_margin = 0.3;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct HostPicture {
    std::vector<uint8_t> bytes;
    Yuv420 reference;  // the source scaled to the output size by libswscale's bicubic
    // 4-byte input: the source itself scaled so, still BGRA.
    std::vector<uint8_t> rgb_reference;
};

std::vector<uint8_t> Sws(const uint8_t* const planes[], const int linesizes[], AVPixelFormat from, int w, int h,
                         int out_w, int out_h, int flags) {
    std::vector<uint8_t> out(size_t(out_w) * out_h * 4);
    uint8_t* dst[4] = {out.data()};
    int dst_lines[4] = {out_w * 4};
    SwsContext* sws = sws_getContext(w, h, from, out_w, out_h, AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
    sws_scale(sws, planes, linesizes, 0, h, dst, dst_lines);
    sws_freeContext(sws);
    return out;
}

// A decoded picture back in BGRA, by one fixed converter for every path.
std::vector<uint8_t> ToBgra(const Yuv420& p) {
    const uint8_t* planes[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    const int lines[4] = {p.width, p.ChromaWidth(), p.ChromaWidth(), 0};
    return Sws(planes, lines, AV_PIX_FMT_YUV420P, p.width, p.height, p.width, p.height,
               SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT);
}

// PSNR of the R, G and B channels of two BGRA pictures.
test::PlanePsnr CompareBgra(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum[3] = {};
    for (size_t i = 0; i < a.size(); i += 4)
        for (int c = 0; c < 3; ++c) sum[c] += std::pow(double(a[i + 2 - c]) - double(b[i + 2 - c]), 2);
    const auto db = [&](double s) { return s == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size() / 4) / s); };
    return {db(sum[0]), db(sum[1]), db(sum[2])};
}

HostPicture MakeHostPicture(int32_t code, int w, int h, int out_w, int out_h) {
    HostPicture p;
    auto bgra = BarPicture(w, h);
    switch (code) {
        case VARNEK_IMAGE_BGRA:
        case VARNEK_IMAGE_RGBA_OR_BGRA:
        case VARNEK_IMAGE_RGBA: {
            p.bytes = bgra;
            if (code == VARNEK_IMAGE_RGBA)
                for (size_t i = 0; i < p.bytes.size(); i += 4) std::swap(p.bytes[i], p.bytes[i + 2]);
            p.reference = test::ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, w, h, 0, out_w, out_h);
            const uint8_t* planes[4] = {bgra.data()};
            const int lines[4] = {w * 4};
            p.rgb_reference = Sws(planes, lines, AV_PIX_FMT_BGRA, w, h, out_w, out_h, SWS_BICUBIC);
            return p;
        }
        default: {
            // The 4:2:0 source, scaled from its planar form: the scaler
            // misreads odd-width interleaved chroma.
            const Yuv420 pic = test::ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, w, h, 0, w, h);
            const AVPixelFormat fmt = code == VARNEK_IMAGE_NV12   ? AV_PIX_FMT_NV12
                                      : code == VARNEK_IMAGE_NV21 ? AV_PIX_FMT_NV21
                                                                  : AV_PIX_FMT_YUV420P;
            p.bytes = test::PackYuv(pic, fmt);
            const auto planar = test::PackYuv(pic, AV_PIX_FMT_YUV420P);
            p.reference = test::ToYuv420(planar.data(), AV_PIX_FMT_YUV420P, w, h, 0, out_w, out_h);
            return p;
        }
    }
}

// One recording of one picture (two for push mode 1's ring), decoded back.
Yuv420 Record(const std::string& name, int32_t code, int in_w, int in_h, int out_w, int out_h, int push_mode,
              AVPixelFormat out_fmt, int32_t picture_code, std::vector<uint8_t>& bytes,
              AVPixelFormat* encoder_fmt = nullptr) {
    test::TempDir dir;
    const std::string path = dir.File(name + ".mp4");
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetImageSize(h, in_w, in_h), 1);
    EXPECT_EQ(apiEncoderSetImageFormat(h, code), 1);
    EXPECT_EQ(apiEncoderSetOutputSize(h, out_w, out_h), 1);
    EXPECT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    EXPECT_EQ(apiEncoderSetFps(h, 25), 1);
    // What a 1080p recording at 4 Mbit/s spends a pixel.
    EXPECT_EQ(apiEncoderSetVideoBitrate(h, std::max(50, out_w * out_h / 512)), 1);
    EXPECT_EQ(apiEncoderSetVideoPktPushMode(h, push_mode), 1);
    FromHandle(h)->config.out_pix_fmt = out_fmt;
    EXPECT_EQ(apiEncoderEncode(h), 1);
    if (encoder_fmt) *encoder_fmt = static_cast<AVPixelFormat>(FromHandle(h)->snapshot.out_pix_fmt);
    const int stride =
        code == VARNEK_IMAGE_BGRA || code == VARNEK_IMAGE_RGBA || code == VARNEK_IMAGE_RGBA_OR_BGRA ? in_w * 4 : in_w;
    VideoFrameDesc d{picture_code ? picture_code : code, in_w, in_h, stride, bytes.data(), int32_t(bytes.size())};
    EXPECT_EQ(apiEncoderPushVideo(h, &d, 0), 1);
    // The host may reuse its picture once the push returns, even where the
    // encoder read it in place: what it writes now must not be recorded.
    const std::vector<uint8_t> pushed = bytes;
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    for (int i = 0; i < 6000 && apiEncodeIsDone(h) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
    bytes = pushed;
    auto decoded = test::DecodeVideoFile(path);
    EXPECT_EQ(decoded.frames.size(), 1u) << name;
    return decoded.frames.empty() ? Yuv420{} : decoded.frames[0];
}

// BT.601 limited range of a bar's colour.
void ExpectBarsInPlace(const Yuv420& got, const char* name) {
    for (int b = 0; b < 8; ++b) {
        const double r = kBars[b][0], g = kBars[b][1], bl = kBars[b][2];
        const double y = 16 + (65.738 * r + 129.057 * g + 25.064 * bl) / 256;
        const double u = 128 + (-37.945 * r - 74.494 * g + 112.439 * bl) / 256;
        const double v = 128 + (112.439 * r - 94.154 * g - 18.285 * bl) / 256;
        const int cx = (2 * b + 1) * got.width / 16, cy = got.height / 4;
        const int at = cy * got.width + cx, cat = cy / 2 * got.ChromaWidth() + cx / 2;
        EXPECT_NEAR(got.y[at], y, 8) << name << " bar " << b;
        EXPECT_NEAR(got.u[cat], u, 8) << name << " bar " << b;
        EXPECT_NEAR(got.v[cat], v, 8) << name << " bar " << b;
    }
}

class FastPathQuality : public ::testing::TestWithParam<Case> {};

TEST_P(FastPathQuality, AsGoodAsTheScalerAndBarsInPlace) {
    const Case& c = GetParam();
    HostPicture host = MakeHostPicture(c.code, c.in_w, c.in_h, c.out_w, c.out_h);
    AVPixelFormat encoder_fmt = AV_PIX_FMT_NONE;
    const Yuv420 got = Record(c.name, c.code, c.in_w, c.in_h, c.out_w, c.out_h, c.push_mode, c.out_fmt,
                              c.picture_code, host.bytes, &encoder_fmt);
    // libx264 takes NV12 and NV21: such pictures reach it as they come,
    // never split, unless another encoder format is set.
    if ((c.code == kNv12 || c.code == kNv21) && c.out_fmt == AV_PIX_FMT_YUV420P) {
        EXPECT_EQ(encoder_fmt, c.code == kNv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_NV21) << c.name;
    }
    ASSERT_EQ(got.width, c.out_w);
    ASSERT_EQ(got.height, c.out_h);
    // The scaler's picture itself, encoded the same way: what the recording
    // gave when libswscale converted it.
    // BGRA at the output size already had its fast path: libyuv's bytes.
    Yuv420 today = host.reference;
    if (c.code == kBgra && c.in_w == c.out_w && c.in_h == c.out_h) {
        libyuv::ARGBToI420(host.bytes.data(), c.in_w * 4, today.y.data(), c.out_w, today.u.data(), today.ChromaWidth(),
                           today.v.data(), today.ChromaWidth(), c.in_w, c.in_h);
    }
    auto ref_bytes = test::PackYuv(today, AV_PIX_FMT_YUV420P);
    const Yuv420 baseline = Record(std::string(c.name) + "-ref", VARNEK_IMAGE_YUV420P, c.out_w, c.out_h, c.out_w,
                                   c.out_h, 0, AV_PIX_FMT_YUV420P, 0, ref_bytes);
    const auto now = test::ComparePictures(got, host.reference);
    const auto before = test::ComparePictures(baseline, host.reference);
    EXPECT_GE(now.y, before.y - c.margin) << c.name;
    EXPECT_GE(now.u, before.u - c.margin) << c.name;
    EXPECT_GE(now.v, before.v - c.margin) << c.name;
    ExpectBarsInPlace(got, c.name);
    if (std::getenv("VARNEK_PRINT_PSNR"))
        std::printf("%-24s Y %.2f/%.2f  U %.2f/%.2f  V %.2f/%.2f\n", c.name, now.y, before.y, now.u, before.u, now.v,
                    before.v);
    if (!host.rgb_reference.empty()) {
        const auto rgb_now = CompareBgra(ToBgra(got), host.rgb_reference);
        const auto rgb_before = CompareBgra(ToBgra(baseline), host.rgb_reference);
        EXPECT_GE(rgb_now.y, rgb_before.y - c.rgb_margin) << c.name << " R";
        EXPECT_GE(rgb_now.u, rgb_before.u - c.rgb_margin) << c.name << " G";
        EXPECT_GE(rgb_now.v, rgb_before.v - c.rgb_margin) << c.name << " B";
        if (std::getenv("VARNEK_PRINT_PSNR"))
            std::printf("%-24s R %.2f/%.2f  G %.2f/%.2f  B %.2f/%.2f\n", c.name, rgb_now.y, rgb_before.y, rgb_now.u,
                        rgb_before.u, rgb_now.v, rgb_before.v);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndSizes, FastPathQuality,
    ::testing::Values(
        // At the output size.
        Case{"BgraSame", kBgra, 320, 240, 320, 240},
        Case{"RgbaSame", kRgba, 320, 240, 320, 240, 0, AV_PIX_FMT_YUV420P, 0, 0.9},
        Case{"RgbaSameAsync", kRgba, 320, 240, 320, 240, 1, AV_PIX_FMT_YUV420P, 0, 0.9},
        Case{"RgbaCode1000Async", kRgba, 320, 240, 320, 240, 1, AV_PIX_FMT_NV12, VARNEK_IMAGE_RGBA_OR_BGRA, 0.9},
        Case{"Nv12Same", kNv12, 320, 240, 320, 240}, Case{"Nv12SameAsync", kNv12, 320, 240, 320, 240, 1},
        Case{"Nv21Same", kNv21, 320, 240, 320, 240},
        Case{"Nv21SameNv12", kNv21, 320, 240, 320, 240, 1, AV_PIX_FMT_NV12},
        Case{"I420Same", kI420, 320, 240, 320, 240},
        // 2:1 down.
        Case{"BgraHalf", kBgra, 640, 480, 320, 240, 0, AV_PIX_FMT_YUV420P, 0, 0.6},
        Case{"RgbaHalfAsync", kRgba, 640, 480, 320, 240, 1, AV_PIX_FMT_YUV420P, 0, 0.6},
        Case{"Nv12Half", kNv12, 640, 480, 320, 240},
        Case{"Nv21HalfNv12", kNv21, 640, 480, 320, 240, 0, AV_PIX_FMT_NV12},
        Case{"I420Half", kI420, 640, 480, 320, 240}, Case{"Nv21HalfAsync", kNv21, 640, 480, 320, 240, 1},
        // 1.5:1 down.
        Case{"BgraTwoThirds", kBgra, 480, 360, 320, 240, 0, AV_PIX_FMT_YUV420P, 0, 0.6},
        Case{"RgbaTwoThirdsNv12", kRgba, 480, 360, 320, 240, 0, AV_PIX_FMT_NV12, 0, 0.6},
        Case{"Nv12TwoThirdsAsync", kNv12, 480, 360, 320, 240, 1}, Case{"I420TwoThirds", kI420, 480, 360, 320, 240},
        Case{"I420TwoThirdsNv12Async", kI420, 480, 360, 320, 240, 1, AV_PIX_FMT_NV12},
        // Up.
        Case{"BgraUp", kBgra, 320, 240, 480, 360}, Case{"Nv21Up", kNv21, 320, 240, 480, 360},
        Case{"I420UpNv12", kI420, 320, 240, 480, 360, 0, AV_PIX_FMT_NV12},
        // Odd input sizes.
        Case{"BgraOdd", kBgra, 321, 241, 320, 240}, Case{"RgbaOddAsync", kRgba, 333, 185, 222, 124, 1},
        Case{"Nv12Odd", kNv12, 321, 241, 320, 240}, Case{"Nv21Odd", kNv21, 333, 185, 222, 124},
        Case{"I420OddNv12", kI420, 321, 241, 160, 120, 0, AV_PIX_FMT_NV12},
        // A 4K screen recorded at 1080p: one picture.
        Case{"Bgra4K", kBgra, 3840, 2160, 1920, 1080, 0, AV_PIX_FMT_YUV420P, 0, 0.6},
        Case{"Nv12_4KAsync", kNv12, 3840, 2160, 1920, 1080, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnek
