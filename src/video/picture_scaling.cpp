#include "video/picture_scaling.h"

#include <libyuv.h>
#include <immintrin.h>
#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "base/result.h"
#include "video/bgra_rows.h"

namespace varnek {

namespace {

bool Rgb(AVPixelFormat f) { return f == AV_PIX_FMT_BGRA || f == AV_PIX_FMT_RGBA; }
bool Out420(AVPixelFormat f) { return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_NV12 || f == AV_PIX_FMT_NV21; }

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
    const Layout420 layout = LayoutOf(out);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (Rgb(src)) {
        RgbPictureTo420(s.data[0], s.linesize[0], src == AV_PIX_FMT_RGBA, w, h, d, dl, layout);
    } else if (src == AV_PIX_FMT_YUV420P) {
        if (layout == Layout420::kI420)
            libyuv::I420Copy(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], d[0], dl[0],
                             d[1], dl[1], d[2], dl[2], w, h);
        else
            (layout == Layout420::kNV12 ? libyuv::I420ToNV12 : libyuv::I420ToNV21)(
                s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], d[0], dl[0], d[1], dl[1],
                w, h);
    } else if (layout == Layout420::kI420) {
        // NV12, or NV21 with its planes' roles swapped.
        (src == AV_PIX_FMT_NV12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420)(s.data[0], s.linesize[0], s.data[1],
                                                                           s.linesize[1], d[0], dl[0], d[1], dl[1],
                                                                           d[2], dl[2], w, h);
    } else if ((src == AV_PIX_FMT_NV12) == (layout == Layout420::kNV12)) {
        libyuv::CopyPlane(s.data[0], s.linesize[0], d[0], dl[0], w, h);
        libyuv::CopyPlane(s.data[1], s.linesize[1], d[1], dl[1], 2 * cw, ch);
    } else {
        // NV12 into NV21 or back: the same swap of each pair.
        libyuv::NV21ToNV12(s.data[0], s.linesize[0], s.data[1], s.linesize[1], d[0], dl[0], d[1], dl[1], w, h);
    }
}

// The two chroma planes u and v into the interleaved plane of layout.
void Merge(const uint8_t* u, int uls, const uint8_t* v, int vls, uint8_t* uv, int uvls, Layout420 layout, int cw,
           int rows) {
    if (layout == Layout420::kNV21)
        libyuv::MergeUVPlane(v, vls, u, uls, uv, uvls, cw, rows);
    else
        libyuv::MergeUVPlane(u, uls, v, vls, uv, uvls, cw, rows);
}

#define VARNEK_SSSE3 __attribute__((target("ssse3")))

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

#define VARNEK_AVX2 __attribute__((target("avx2")))

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The filters below on 32 bytes at a step where AVX2 allows (the 3:2 filter
// is bound by its arithmetic, not by memory): the same bytes, each 128-bit
// lane doing what the SSSE3 step does. Each answers how many bytes (or
// outputs) it did; the SSSE3 and plain loops take the rest.

VARNEK_AVX2 inline __m256i Weigh31Avx2(__m256i pairs_lo, __m256i pairs_hi) {
    const __m256i w = _mm256_set1_epi16(0x0103);
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(pairs_lo, w), two), 2);
    const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(pairs_hi, w), two), 2);
    return _mm256_packus_epi16(lo, hi);
}

VARNEK_AVX2 int BlendRowsAvx2(const uint8_t* a, const uint8_t* b, uint8_t* out, int width) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        // Unpack and pack both stay in their lane, so the order comes back.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            Weigh31Avx2(_mm256_unpacklo_epi8(va, vb), _mm256_unpackhi_epi8(va, vb)));
    }
    return x;
}

// 32 outputs from 48 bytes: lane 0 takes bytes 0..23, lane 1 bytes 24..47,
// each loaded as the SSSE3 step loads its 24.
VARNEK_AVX2 int NarrowAvx2(const uint8_t* in, uint8_t* out, int out_width, __m128i first, __m128i second) {
    const __m256i f = _mm256_broadcastsi128_si256(first);
    const __m256i g = _mm256_broadcastsi128_si256(second);
    int j = 0;
    for (; j + 32 <= out_width; j += 32) {
        const uint8_t* p = in + j / 2 * 3;
        const auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
        const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(at(0)), at(24), 1);
        const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(at(8)), at(32), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                            Weigh31Avx2(_mm256_shuffle_epi8(lo, f), _mm256_shuffle_epi8(hi, g)));
    }
    return j;
}

// The pairs of 16 outputs of a row, as NarrowAvx2 loads and shuffles them:
// bytes 0..15 | 24..39 (from 0) or 8..23 | 32..47 (from 8).
VARNEK_AVX2 inline __m256i PairsAvx2(const uint8_t* p, int from, __m256i order) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from + 24));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), order);
}

// Both passes at once for a row pair: rows a, b, c (each 3 rows of input)
// into out0 (a weighed 3:1 with b) and out1 (c with b), 32 outputs a step.
// Each row's pairs are shuffled once and weighed across and down in one
// sum, (9 a0 + 3 a1 + 3 b0 + b1 + 11 or 12) / 16, rounded once: blending
// the rows in bytes first took five operations a register and most of the
// time of a scaled picture. The offsets, 11 and 12 by turns (not 8), keep
// the mean of the two roundings libyuv and the other passes make, so that
// the picture as a whole does not darken; each byte stays within 1 of
// theirs. The outputs done.
VARNEK_AVX2 int Down32PairAvx2(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* out0, uint8_t* out1,
                               int out_width, __m128i first, __m128i second) {
    const __m256i f = _mm256_broadcastsi128_si256(first);
    const __m256i g = _mm256_broadcastsi128_si256(second);
    const __m256i near = _mm256_set1_epi16(0x0309);  // 9 x 3 across, for the row weighed 3
    const __m256i far = _mm256_set1_epi16(0x0103);   // 3 x 1 across
    const __m256i round = _mm256_setr_epi16(11, 11, 12, 12, 11, 11, 12, 12, 11, 11, 12, 12, 11, 11, 12, 12);
    int j = 0;
    for (; j + 32 <= out_width; j += 32) {
        const int64_t o = j / 2 * 3;
        const uint8_t *pa = a + o, *pb = b + o, *pc = c + o;
        const __m256i blo = _mm256_add_epi16(_mm256_maddubs_epi16(PairsAvx2(pb, 0, f), far), round);
        const __m256i bhi = _mm256_add_epi16(_mm256_maddubs_epi16(PairsAvx2(pb, 8, g), far), round);
        const __m256i alo = _mm256_maddubs_epi16(PairsAvx2(pa, 0, f), near);
        const __m256i ahi = _mm256_maddubs_epi16(PairsAvx2(pa, 8, g), near);
        const __m256i clo = _mm256_maddubs_epi16(PairsAvx2(pc, 0, f), near);
        const __m256i chi = _mm256_maddubs_epi16(PairsAvx2(pc, 8, g), near);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + j),
                            _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(alo, blo), 4),
                                                _mm256_srli_epi16(_mm256_add_epi16(ahi, bhi), 4)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + j),
                            _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(clo, blo), 4),
                                                _mm256_srli_epi16(_mm256_add_epi16(chi, bhi), 4)));
    }
    return j;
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
    int x = HasAvx2() ? BlendRowsAvx2(a, b, out, width) : 0;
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
    int j = HasAvx2() ? NarrowAvx2(in, out, out_width, first, second) : 0;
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

// Which bytes a chroma row holds: one plane's, interleaved pairs, or pairs
// to be swapped on the way (NV21 into NV12 order).
enum class Chroma { kPlanar, kPairs, kSwapped };

// NarrowRow over interleaved pairs: each 3 pairs into 2, each byte weighed
// with its own kind's neighbours; out_bytes a multiple of 4.
VARNEK_SSSE3 void NarrowPairs(const uint8_t* in, uint8_t* out, int out_bytes, bool swap) {
    // 16 outputs from 24 bytes, loaded as bytes 0..15 and 8..23.
    const __m128i first = swap ? _mm_setr_epi8(1, 3, 0, 2, 5, 3, 4, 2, 7, 9, 6, 8, 11, 9, 10, 8)
                               : _mm_setr_epi8(0, 2, 1, 3, 4, 2, 5, 3, 6, 8, 7, 9, 10, 8, 11, 9);
    const __m128i second = swap ? _mm_setr_epi8(5, 7, 4, 6, 9, 7, 8, 6, 11, 13, 10, 12, 15, 13, 14, 12)
                                : _mm_setr_epi8(4, 6, 5, 7, 8, 6, 9, 7, 10, 12, 11, 13, 14, 12, 15, 13);
    int j = HasAvx2() ? NarrowAvx2(in, out, out_bytes, first, second) : 0;
    for (; j + 16 <= out_bytes; j += 16) {
        const uint8_t* p = in + j / 2 * 3;
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                         Weigh31(_mm_shuffle_epi8(lo, first), _mm_shuffle_epi8(hi, second)));
    }
    const int a = swap ? 1 : 0, b = 1 - a;
    for (; j < out_bytes; j += 4) {
        const uint8_t* p = in + j / 2 * 3;
        out[j] = static_cast<uint8_t>((3 * p[a] + p[a + 2] + 2) >> 2);
        out[j + 1] = static_cast<uint8_t>((3 * p[b] + p[b + 2] + 2) >> 2);
        out[j + 2] = static_cast<uint8_t>((p[a + 2] + 3 * p[a + 4] + 2) >> 2);
        out[j + 3] = static_cast<uint8_t>((p[b + 2] + 3 * p[b + 4] + 2) >> 2);
    }
}

// The sums of 16 bytes of top and bottom in order's pairs, plus 2, over 4.
VARNEK_SSSE3 inline __m128i Box2Sums(const uint8_t* top, const uint8_t* bottom, __m128i order) {
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i t = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top)), order);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom)), order);
    const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(t, ones), _mm_maddubs_epi16(b, ones));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

// The 2 x 2 average ((a + b + c + d + 2) / 4, libyuv's box at 2:1) of rows
// top and bottom, out_bytes of it: neighbouring bytes of a plane, or
// neighbouring pairs' bytes of the same kind. The bytes done, a multiple of 16.
VARNEK_AVX2 int Box2Avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int out_bytes, __m128i order);

VARNEK_SSSE3 int Box2Ssse3(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int out_bytes, Chroma kind) {
    const __m128i order = kind == Chroma::kPlanar ? _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                          : kind == Chroma::kPairs
                              ? _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15)
                              : _mm_setr_epi8(1, 3, 0, 2, 5, 7, 4, 6, 9, 11, 8, 10, 13, 15, 12, 14);
    int j = HasAvx2() ? Box2Avx2(top, bottom, out, out_bytes, order) : 0;
    for (; j + 16 <= out_bytes; j += 16) {
        const int64_t i = 2 * int64_t{j};
        const __m128i lo = Box2Sums(top + i, bottom + i, order);
        const __m128i hi = Box2Sums(top + i + 16, bottom + i + 16, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(lo, hi));
    }
    return j;
}

VARNEK_AVX2 inline __m256i Box2SumsAvx2(const uint8_t* top, const uint8_t* bottom, __m256i order) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i t = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top)), order);
    const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom)), order);
    const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(t, ones), _mm256_maddubs_epi16(b, ones));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
}

VARNEK_AVX2 int Box2Avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int out_bytes, __m128i order) {
    const __m256i o = _mm256_broadcastsi128_si256(order);
    int j = 0;
    for (; j + 32 <= out_bytes; j += 32) {
        const int64_t i = 2 * int64_t{j};
        const __m256i lo = Box2SumsAvx2(top + i, bottom + i, o);
        const __m256i hi = Box2SumsAvx2(top + i + 32, bottom + i + 32, o);
        // The pack interleaves the lanes' 8-byte halves: put them back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
    }
    return j;
}

void Box2(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int out_bytes, Chroma kind) {
    int j = HasSsse3() ? Box2Ssse3(top, bottom, out, out_bytes, kind) : 0;
    for (; j < out_bytes; ++j) {
        // Byte j's two sources: its own pair's (or plane's) neighbours.
        int i = 2 * j;
        if (kind != Chroma::kPlanar) {
            const int pair = j / 2, part = (j % 2) ^ (kind == Chroma::kSwapped ? 1 : 0);
            i = 4 * pair + part;
        }
        const int step = kind == Chroma::kPlanar ? 1 : 2;
        out[j] = static_cast<uint8_t>((top[i] + top[i + step] + bottom[i] + bottom[i + step] + 2) >> 2);
    }
}

// Exactly 3:2 each way, bilinear at the centred positions (1.5 k + 0.25:
// weights 3/4 and 1/4), as libyuv's bilinear filter places them, in one
// pass of fixed weights: libyuv's general column filter takes 2 to 3 times
// the picture's conversion for it. rows: 2 rows of sw bytes of scratch.
// sw and dw count bytes; interleaved pairs (kind) narrow pair by pair.
// With AVX2 both passes run at once on 32 outputs, rounded once, the
// blended rows never stored.
VARNEK_SSSE3 void Down32(const uint8_t* src, int ss, int sw, uint8_t* dst, int ds, int dw, int dh, uint8_t* rows,
                         Chroma kind = Chroma::kPlanar) {
    uint8_t* r0 = rows;
    uint8_t* r1 = rows + sw;
    const bool avx2 = HasAvx2();
    // NarrowRow's and NarrowPairs' byte orders.
    const __m128i first = kind == Chroma::kPlanar ? _mm_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10)
                          : kind == Chroma::kPairs
                              ? _mm_setr_epi8(0, 2, 1, 3, 4, 2, 5, 3, 6, 8, 7, 9, 10, 8, 11, 9)
                              : _mm_setr_epi8(1, 3, 0, 2, 5, 3, 4, 2, 7, 9, 6, 8, 11, 9, 10, 8);
    const __m128i second = kind == Chroma::kPlanar
                               ? _mm_setr_epi8(4, 5, 6, 5, 7, 8, 9, 8, 10, 11, 12, 11, 13, 14, 15, 14)
                           : kind == Chroma::kPairs
                               ? _mm_setr_epi8(4, 6, 5, 7, 8, 6, 9, 7, 10, 12, 11, 13, 14, 12, 15, 13)
                               : _mm_setr_epi8(5, 7, 4, 6, 9, 7, 8, 6, 11, 13, 10, 12, 15, 13, 14, 12);
    for (int y = 0; y + 1 < dh; y += 2) {
        const uint8_t* a = src + int64_t{y / 2 * 3} * ss;
        const uint8_t* c = a + 2 * int64_t{ss};
        uint8_t* out0 = dst + int64_t{y} * ds;
        uint8_t* out1 = out0 + ds;
        const int done = avx2 ? Down32PairAvx2(a, a + ss, c, out0, out1, dw, first, second) : 0;
        if (done == dw) continue;
        // The columns past the last 32 outputs, in two passes.
        const int64_t from = done / 2 * 3;
        BlendRows(a + from, a + ss + from, r0, sw - static_cast<int>(from));
        BlendRows(c + from, a + ss + from, r1, sw - static_cast<int>(from));
        for (int k = 0; k < 2; ++k) {
            uint8_t* out = (k ? out1 : out0) + done;
            if (kind == Chroma::kPlanar)
                NarrowRow(k ? r1 : r0, out, dw - done);
            else
                NarrowPairs(k ? r1 : r0, out, dw - done, kind == Chroma::kSwapped);
        }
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
// a whole picture and coming back. At 2:1 chroma comes from the host's
// rows, each 4 x 4 block weighed once. false when the sizes do not allow it.
bool FusedRgb(const Planes& s, bool rgba, int sw, int sh, uint8_t* scratch, uint8_t* const dst[], const int dl[],
              Layout420 layout, int dw, int dh) {
    const bool nv12 = layout != Layout420::kI420;  // interleaved, either order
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
        const uint8_t* rgb = s.data[0] + int64_t{y} * s.linesize[0];
        const int after = std::min(in_rows, sh - y - in_rows);
        // At 2:1 the strip's chroma would go unused (see below).
        if (three_two)
            RgbPictureTo420(rgb, s.linesize[0], rgba, sw, in_rows, strip, strip_ls, Layout420::kI420, after);
        else
            RgbPictureToLuma(rgb, s.linesize[0], rgba, sw, in_rows, strip[0], sw, after);
        uint8_t* y_out = dst[0] + int64_t{oy} * dl[0];
        const int coy = oy / 2, crows = out_rows / 2;
        uint8_t* u = nv12 ? out_u : dst[1] + int64_t{coy} * dl[1];
        uint8_t* v = nv12 ? out_v : dst[2] + int64_t{coy} * dl[2];
        if (three_two) {
            const int uls = nv12 ? cw : dl[1], vls = nv12 ? cw : dl[2];
            Down32(strip[0], sw, sw, y_out, dl[0], dw, out_rows, rows);
            Down32(strip[1], in_cw, in_cw, u, uls, cw, crows, rows);
            Down32(strip[2], in_cw, in_cw, v, vls, cw, crows, rows);
        } else {
            libyuv::ScalePlane(strip[0], sw, sw, in_rows, y_out, dl[0], dw, out_rows, libyuv::kFilterBilinear);
            // Chroma from the host's rows, not the strip's floored chroma.
            RgbBlocksToChroma(rgb, s.linesize[0], rgba, sw, u, v);
        }
        if (nv12) Merge(out_u, cw, out_v, cw, dst[1] + int64_t{coy} * dl[1], dl[1], layout, cw, crows);
    }
    return true;
}

// NV12, NV21 or YUV420P stepped exactly 3:2 or 2:1 each way (the strips'
// sizes): luma scaled straight from the host's plane, chroma a row pair
// (2:1: a row) at a time into the encoder's layout, interleaved or split
// on the way, so that nothing the size of a picture passes through scratch
// (push mode 1 does it on the host's thread, into the slot). The filters
// and bytes are those of the planar path below. false when the sizes do
// not allow it.
bool StripYuv(const Planes& s, AVPixelFormat src, int sw, int sh, uint8_t* scratch, uint8_t* const dst[],
              const int dl[], Layout420 layout, int dw, int dh) {
    const bool nv12 = layout != Layout420::kI420;  // interleaved, either order
    const bool three_two = ThreeTwoStrips(sw, sh, dw, dh);
    if (!three_two && !TwoOneStrips(sw, sh, dw, dh)) return false;
    // Scratch: Down32's two rows of the input's width, then two output
    // rows of chroma bytes.
    uint8_t* rows = scratch;
    uint8_t* out_rows = scratch + 2 * int64_t{sw};
    if (three_two)
        Down32(s.data[0], s.linesize[0], sw, dst[0], dl[0], dw, dh, rows);
    else
        libyuv::ScalePlane(s.data[0], s.linesize[0], sw, sh, dst[0], dl[0], dw, dh, libyuv::kFilterBilinear);
    const int in_cw = sw / 2, cw = dw / 2, ch = dh / 2, step = three_two ? 2 : 1;
    // Chroma rows in: three_two: 3 rows into 2; else 2 into 1.
    const auto scale_rows = [&](const uint8_t* in, int in_ls, int in_bytes, uint8_t* out, int out_ls, int out_bytes,
                                Chroma kind) {
        if (three_two)
            Down32(in, in_ls, in_bytes, out, out_ls, out_bytes, 2, rows, kind);
        else
            Box2(in, in + in_ls, out, out_bytes, kind);
    };
    for (int oy = 0; oy < ch; oy += step) {
        const int64_t iy = three_two ? oy / 2 * 3 : 2 * oy;
        if (src != AV_PIX_FMT_YUV420P) {
            // Planar output is split from pairs in NV12's order.
            const bool swap = (src == AV_PIX_FMT_NV21) != (layout == Layout420::kNV21);
            const Chroma kind = swap ? Chroma::kSwapped : Chroma::kPairs;
            uint8_t* out = nv12 ? dst[1] + int64_t{oy} * dl[1] : out_rows;
            scale_rows(s.data[1] + iy * s.linesize[1], s.linesize[1], 2 * in_cw, out, nv12 ? dl[1] : 2 * cw, 2 * cw,
                       kind);
            if (!nv12)
                libyuv::SplitUVPlane(out_rows, 2 * cw, dst[1] + int64_t{oy} * dl[1], dl[1],
                                     dst[2] + int64_t{oy} * dl[2], dl[2], cw, step);
            continue;
        }
        for (int p = 1; p <= 2; ++p) {
            uint8_t* out = nv12 ? out_rows + (p - 1) * step * int64_t{cw} : dst[p] + int64_t{oy} * dl[p];
            scale_rows(s.data[p] + iy * s.linesize[p], s.linesize[p], in_cw, out, nv12 ? cw : dl[p], cw,
                       Chroma::kPlanar);
        }
        if (nv12)
            Merge(out_rows, cw, out_rows + step * int64_t{cw}, cw, dst[1] + int64_t{oy} * dl[1], dl[1], layout, cw,
                  step);
    }
    return true;
}

}  // namespace

bool LibyuvConvertible(AVPixelFormat src, AVPixelFormat out) {
    return Out420(out) && (Rgb(src) || src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_NV12 || src == AV_PIX_FMT_NV21);
}

Layout420 LayoutOf(AVPixelFormat out) {
    return out == AV_PIX_FMT_NV12 ? Layout420::kNV12 : out == AV_PIX_FMT_NV21 ? Layout420::kNV21 : Layout420::kI420;
}

bool LibyuvScales(int sw, int sh, int dw, int dh) {
    const auto exact_step = [](int64_t from, int64_t to) { return from == to || from == 2 * to || 2 * from == 3 * to; };
    return dw > 0 && dh > 0 && exact_step(sw, dw) && exact_step(sh, dh);
}

bool StripScaled(AVPixelFormat src, int sw, int sh, int dw, int dh) {
    return LibyuvConvertible(src, AV_PIX_FMT_YUV420P) && dw > 0 && dh > 0 && (ThreeTwoStrips(sw, sh, dw, dh) || TwoOneStrips(sw, sh, dw, dh));
}

// FusedRgb takes under 16 rows of the input's width, StripYuv 4.
int64_t StripScratchBytes(int sw) { return 16 * int64_t{sw}; }

int64_t ScratchBytes(AVPixelFormat src, int sw, int sh, AVPixelFormat out, int dw, int dh) {
    if (sw == dw && sh == dh) return 0;
    if (StripScaled(src, sw, sh, dw, dh)) return StripScratchBytes(sw);
    const int64_t in_planar = src == AV_PIX_FMT_YUV420P ? 0 : av_image_get_buffer_size(AV_PIX_FMT_YUV420P, sw, sh, 1);
    const int64_t out_chroma = LayoutOf(out) != Layout420::kI420 ? int64_t{(dw + 1) / 2} * ((dh + 1) / 2) * 2 : 0;
    if (in_planar < 0) return -1;
    return in_planar + out_chroma + 2 * int64_t{sw};
}

int32_t PackedToPlanes(const uint8_t* src, AVPixelFormat src_fmt, int sw, int sh, uint8_t* scratch,
                       uint8_t* const dst[], const int dl[], AVPixelFormat out_fmt, int dw, int dh) {
    if (!LibyuvConvertible(src_fmt, out_fmt) || !LibyuvScales(sw, sh, dw, dh)) return VARNEK_ERR_SCALE;
    const Planes s = PackedPlanes(src, src_fmt, sw, sh);
    if (sw == dw && sh == dh) {
        Convert(s, src_fmt, dst, dl, out_fmt, sw, sh);
        return kOk;
    }
    const Layout420 layout = LayoutOf(out_fmt);
    if (Rgb(src_fmt) && FusedRgb(s, src_fmt == AV_PIX_FMT_RGBA, sw, sh, scratch, dst, dl, layout, dw, dh)) return kOk;
    if (!Rgb(src_fmt) && StripYuv(s, src_fmt, sw, sh, scratch, dst, dl, layout, dw, dh)) return kOk;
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
    const bool nv12 = layout != Layout420::kI420;
    uint8_t* u = nv12 ? scratch : dst[1];
    uint8_t* v = nv12 ? scratch + int64_t{cw} * ch : dst[2];
    uint8_t* rows = scratch + (nv12 ? 2 * int64_t{cw} * ch : 0);
    ScalePlaneBilinear(in.data[0], in.linesize[0], sw, sh, dst[0], dl[0], dw, dh, rows);
    ScalePlaneBilinear(in.data[1], in.linesize[1], in_cw, in_ch, u, nv12 ? cw : dl[1], cw, ch, rows);
    ScalePlaneBilinear(in.data[2], in.linesize[2], in_cw, in_ch, v, nv12 ? cw : dl[2], cw, ch, rows);
    if (nv12) Merge(u, cw, v, cw, dst[1], dl[1], layout, cw, ch);
    return kOk;
}

}  // namespace varnek
