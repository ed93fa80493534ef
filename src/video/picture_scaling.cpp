#include "video/picture_scaling.h"

#include <libyuv.h>
#include <tmmintrin.h>
#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "video/bgra_rows.h"

namespace varnek {

namespace {

bool Rgb(AVPixelFormat f) { return f == AV_PIX_FMT_BGRA || f == AV_PIX_FMT_RGBA; }
bool Out420(AVPixelFormat f) { return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_NV12; }

struct Planes {
    uint8_t* data[4] = {};
    int linesize[4] = {};
};

// The plane pointers of a packed picture (align 1), as FFmpeg lays it out.
Planes PackedPlanes(const uint8_t* block, AVPixelFormat fmt, int w, int h) {
    Planes p;
    av_image_fill_arrays(p.data, p.linesize, block, fmt, w, h, 1);
    return p;
}

// Same size, src into out.
void Convert(const Planes& s, AVPixelFormat src, uint8_t* const d[], const int dl[], AVPixelFormat out, int w, int h) {
    const bool nv12 = out == AV_PIX_FMT_NV12;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (Rgb(src)) {
        RgbPictureTo420(s.data[0], s.linesize[0], src == AV_PIX_FMT_RGBA, w, h, d, dl, nv12);
    } else if (src == AV_PIX_FMT_YUV420P) {
        if (nv12)
            libyuv::I420ToNV12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], d[0],
                               dl[0], d[1], dl[1], w, h);
        else
            libyuv::I420Copy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], d[0], dl[0],
                             d[1], dl[1], d[2], dl[2], w, h);
    } else if (src == AV_PIX_FMT_NV12) {
        if (nv12) {
            libyuv::CopyPlane(s.data[0], s.linesize[0], d[0], dl[0], w, h);
            libyuv::CopyPlane(s.data[1], s.linesize[1], d[1], dl[1], 2 * cw, ch);
        } else {
            libyuv::NV12ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], d[2],
                               dl[2], w, h);
        }
    } else {  // NV21
        if (nv12)
            libyuv::NV21ToNV12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], w, h);
        else
            libyuv::NV21ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], d[2],
                               dl[2], w, h);
    }
}

#define VARNEK_SSSE3 __attribute__((target("ssse3")))

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// (3 a + b + 2) / 4 of each pair (a, b) of bytes, 16 pairs in two halves.
VARNEK_SSSE3 inline __m128i Weigh31(__m128i pairs_lo, __m128i pairs_hi) {
    const __m128i w = _mm_set1_epi16(0x0103);  // a x 3, b x 1
    const __m128i two = _mm_set1_epi16(2);
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(pairs_lo, w), two), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(pairs_hi, w), two), 2);
    return _mm_packus_epi16(lo, hi);
}

// Rows a and b into (3 a + b + 2) / 4, width bytes.
VARNEK_SSSE3 void BlendRows(const uint8_t* a, const uint8_t* b, uint8_t* out, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         Weigh31(_mm_unpacklo_epi8(va, vb), _mm_unpackhi_epi8(va, vb)));
    }
    for (; x < width; ++x) out[x] = static_cast<uint8_t>((3 * a[x] + b[x] + 2) >> 2);
}

// Each 3 bytes a b c of a row into (3 a + b + 2) / 4 and (b + 3 c + 2) / 4.
VARNEK_SSSE3 void NarrowRow(const uint8_t* in, uint8_t* out, int out_width) {
    // Output j pairs input bytes (3j/2 or 3j/2 + 2, 3j/2 + 1): 16 outputs
    // from 24 bytes, loaded as bytes 0..15 and 8..23.
    const __m128i first = _mm_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10);
    const __m128i second = _mm_setr_epi8(4, 5, 6, 5, 7, 8, 9, 8, 10, 11, 12, 11, 13, 14, 15, 14);
    int j = 0;
    for (; j + 16 <= out_width; j += 16) {
        const uint8_t* p = in + j / 2 * 3;
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                         Weigh31(_mm_shuffle_epi8(lo, first), _mm_shuffle_epi8(hi, second)));
    }
    for (; j < out_width; j += 2) {
        const uint8_t* p = in + j / 2 * 3;
        out[j] = static_cast<uint8_t>((3 * p[0] + p[1] + 2) >> 2);
        out[j + 1] = static_cast<uint8_t>((p[1] + 3 * p[2] + 2) >> 2);
    }
}

// Exactly 3:2 each way, bilinear at the centred positions (1.5 k + 0.25:
// weights 3/4 and 1/4), as libyuv's bilinear filter places them, in one
// pass of fixed weights: libyuv's general column filter takes 2 to 3 times
// the picture's conversion for it. rows: 2 rows of sw bytes of scratch.
VARNEK_SSSE3 void Down32(const uint8_t* src, int ss, int sw, uint8_t* dst, int ds, int dw, int dh, uint8_t* rows) {
    uint8_t* r0 = rows;
    uint8_t* r1 = rows + sw;
    for (int y = 0; y + 1 < dh; y += 2) {
        const uint8_t* a = src + int64_t{y / 2 * 3} * ss;
        BlendRows(a, a + ss, r0, sw);
        BlendRows(a + 2 * int64_t{ss}, a + ss, r1, sw);
        NarrowRow(r0, dst + int64_t{y} * ds, dw);
        NarrowRow(r1, dst + int64_t{y + 1} * ds, dw);
    }
}

// One plane, bilinear.
void ScalePlaneBilinear(const uint8_t* src, int ss, int sw, int sh, uint8_t* dst, int ds, int dw, int dh,
                        uint8_t* rows) {
    if (HasSsse3() && 2 * sw == 3 * dw && 2 * sh == 3 * dh && dw % 2 == 0 && dh % 2 == 0) {
        Down32(src, ss, sw, dst, ds, dw, dh, rows);
        return;
    }
    libyuv::ScalePlane(src, ss, sw, sh, dst, ds, dw, dh, libyuv::kFilterBilinear);
}

bool ThreeTwoStrips(int sw, int sh, int dw, int dh) {
    return 2 * sw == 3 * dw && 2 * sh == 3 * dh && sw % 6 == 0 && sh % 6 == 0 && HasSsse3();
}
bool TwoOneStrips(int sw, int sh, int dw, int dh) { return sw == 2 * dw && sh == 2 * dh && sw % 4 == 0 && sh % 4 == 0; }

// A 4-byte picture stepped exactly 3:2 or 2:1 each way, luma and chroma
// alike, converted and scaled a strip of rows at a time: the strip's 4:2:0
// rows stay in the cache between the two instead of going out to memory as
// a whole picture and coming back. false when the sizes do not allow it.
bool FusedRgb(const Planes& s, bool rgba, int sw, int sh, uint8_t* scratch, uint8_t* const dst[], const int dl[],
              bool nv12, int dw, int dh) {
    const bool three_two = ThreeTwoStrips(sw, sh, dw, dh);
    if (!three_two && !TwoOneStrips(sw, sh, dw, dh)) return false;
    const int in_rows = three_two ? 6 : 4, out_rows = three_two ? 4 : 2;
    const int in_cw = sw / 2, cw = dw / 2;
    // Strip: luma rows, then U and V rows; then U and V output rows for
    // NV12, then Down32's two rows.
    uint8_t* strip[3] = {scratch, scratch + int64_t{sw} * in_rows, scratch + int64_t{sw} * in_rows * 3 / 2};
    const int strip_ls[3] = {sw, in_cw, in_cw};
    uint8_t* out_u = scratch + int64_t{sw} * in_rows * 2;
    uint8_t* out_v = out_u + int64_t{cw} * out_rows / 2;
    uint8_t* rows = out_v + int64_t{cw} * out_rows / 2;
    for (int y = 0, oy = 0; y < sh; y += in_rows, oy += out_rows) {
        RgbPictureTo420(s.data[0] + int64_t{y} * s.linesize[0], s.linesize[0], rgba, sw, in_rows, strip, strip_ls,
                        false, std::min(in_rows, sh - y - in_rows));
        uint8_t* y_out = dst[0] + int64_t{oy} * dl[0];
        const int coy = oy / 2, crows = out_rows / 2;
        uint8_t* u = nv12 ? out_u : dst[1] + int64_t{coy} * dl[1];
        uint8_t* v = nv12 ? out_v : dst[2] + int64_t{coy} * dl[2];
        const int uls = nv12 ? cw : dl[1], vls = nv12 ? cw : dl[2];
        if (three_two) {
            Down32(strip[0], sw, sw, y_out, dl[0], dw, out_rows, rows);
            Down32(strip[1], in_cw, in_cw, u, uls, cw, crows, rows);
            Down32(strip[2], in_cw, in_cw, v, vls, cw, crows, rows);
        } else {
            libyuv::ScalePlane(strip[0], sw, sw, in_rows, y_out, dl[0], dw, out_rows, libyuv::kFilterBilinear);
            libyuv::ScalePlane(strip[1], in_cw, in_cw, in_rows / 2, u, uls, cw, crows, libyuv::kFilterBilinear);
            libyuv::ScalePlane(strip[2], in_cw, in_cw, in_rows / 2, v, vls, cw, crows, libyuv::kFilterBilinear);
        }
        if (nv12) libyuv::MergeUVPlane(out_u, cw, out_v, cw, dst[1] + int64_t{coy} * dl[1], dl[1], cw, crows);
    }
    return true;
}

}  // namespace

bool LibyuvConvertible(AVPixelFormat src, AVPixelFormat out) {
    return Out420(out) && (Rgb(src) || src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_NV12 || src == AV_PIX_FMT_NV21);
}

bool LibyuvScales(int sw, int sh, int dw, int dh) {
    const auto exact_step = [](int64_t from, int64_t to) { return from == to || from == 2 * to || 2 * from == 3 * to; };
    return dw > 0 && dh > 0 && exact_step(sw, dw) && exact_step(sh, dh);
}

bool StripScaled(AVPixelFormat src, int sw, int sh, int dw, int dh) {
    return Rgb(src) && dw > 0 && dh > 0 && (ThreeTwoStrips(sw, sh, dw, dh) || TwoOneStrips(sw, sh, dw, dh));
}

int64_t StripScratchBytes(int sw) { return 16 * int64_t{sw}; }

int64_t ScratchBytes(AVPixelFormat src, int sw, int sh, AVPixelFormat out, int dw, int dh) {
    if (sw == dw && sh == dh) return 0;
    const int64_t in_planar = src == AV_PIX_FMT_YUV420P ? 0 : av_image_get_buffer_size(AV_PIX_FMT_YUV420P, sw, sh, 1);
    const int64_t out_chroma = out == AV_PIX_FMT_NV12 ? int64_t{(dw + 1) / 2} * ((dh + 1) / 2) * 2 : 0;
    if (in_planar < 0) return -1;
    // The fused strips (FusedRgb) take under 16 rows of the input's width.
    return std::max(in_planar + out_chroma + 2 * int64_t{sw}, StripScratchBytes(sw));
}

int PackedToPlanes(const uint8_t* src, AVPixelFormat src_fmt, int sw, int sh, uint8_t* scratch, uint8_t* const dst[],
                   const int dl[], AVPixelFormat out_fmt, int dw, int dh) {
    if (!LibyuvConvertible(src_fmt, out_fmt) || !LibyuvScales(sw, sh, dw, dh)) return -1;
    const Planes s = PackedPlanes(src, src_fmt, sw, sh);
    if (sw == dw && sh == dh) {
        Convert(s, src_fmt, dst, dl, out_fmt, sw, sh);
        return 0;
    }
    if (Rgb(src_fmt) &&
        FusedRgb(s, src_fmt == AV_PIX_FMT_RGBA, sw, sh, scratch, dst, dl, out_fmt == AV_PIX_FMT_NV12, dw, dh))
        return 0;
    // Planar at the input size: libyuv's NV12 scaler filters the chroma
    // pairs far worse than its planar one (3 dB at 1.5:1 here).
    Planes in = s;
    if (src_fmt != AV_PIX_FMT_YUV420P) {
        in = PackedPlanes(scratch, AV_PIX_FMT_YUV420P, sw, sh);
        Convert(s, src_fmt, in.data, in.linesize, AV_PIX_FMT_YUV420P, sw, sh);
        scratch += av_image_get_buffer_size(AV_PIX_FMT_YUV420P, sw, sh, 1);
    }
    // Bilinear: as good as box wherever box applies (exact 2:1 is the same
    // average), better at other steps.
    const int cw = (dw + 1) / 2, ch = (dh + 1) / 2, in_cw = (sw + 1) / 2, in_ch = (sh + 1) / 2;
    const bool nv12 = out_fmt == AV_PIX_FMT_NV12;
    uint8_t* u = nv12 ? scratch : dst[1];
    uint8_t* v = nv12 ? scratch + int64_t{cw} * ch : dst[2];
    uint8_t* rows = scratch + (nv12 ? 2 * int64_t{cw} * ch : 0);
    ScalePlaneBilinear(in.data[0], in.linesize[0], sw, sh, dst[0], dl[0], dw, dh, rows);
    ScalePlaneBilinear(in.data[1], in.linesize[1], in_cw, in_ch, u, nv12 ? cw : dl[1], cw, ch, rows);
    ScalePlaneBilinear(in.data[2], in.linesize[2], in_cw, in_ch, v, nv12 ? cw : dl[2], cw, ch, rows);
    if (!nv12) return 0;
    libyuv::MergeUVPlane(u, cw, v, cw, dst[1], dl[1], cw, ch);
    return 0;
}

}  // namespace varnek
