#include "video/bgra_rows.h"

#include <immintrin.h>
#include <libyuv.h>

#include <algorithm>

namespace varnek {

namespace {

constexpr int kBlock = 32;  // pixels per step of the AVX2 path
// Rows per call (even: a 4:2:0 chroma row each pair) and how far ahead the
// host's rows are fetched.
constexpr int kStripRows = 2;
constexpr int kFetchAheadRows = 4;

#define VARNEK_AVX2 __attribute__((target("avx2")))

// Luma of 32 pixels, libyuv's arithmetic: the pixels biased to signed bytes
// so that 129 fits the unsigned multiplier, the bias taken back in the
// constant, (66 R + 129 G + 25 B + 0x1080) >> 8 without rounding loss.
// The weights follow the bytes' order: B G R A, or R G B A with rgba.
template <bool rgba>
VARNEK_AVX2 inline void Luma32(__m256i p0, __m256i p1, __m256i p2, __m256i p3, uint8_t* out) {
    const __m256i weights = _mm256_set1_epi32(rgba ? 0x00198142 : 0x00428119);  // B 25, G 129, R 66, A 0
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i offset = _mm256_set1_epi16(static_cast<short>(128 * 220 + 0x1080));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i m0 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p0, bias));
    const __m256i m1 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p1, bias));
    const __m256i m2 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p2, bias));
    const __m256i m3 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p3, bias));
    const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m0, m1), offset), 8);
    const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m2, m3), offset), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order));
}

VARNEK_AVX2 inline __m256i Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

VARNEK_AVX2 inline __m256i Even(__m256i a, __m256i b) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}

VARNEK_AVX2 inline __m256i Odd(__m256i a, __m256i b) {
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xdd));
}

// Both rows' luma and their 16 chroma pairs for each 32 pixels up to width
// (a multiple of 32). Chroma as libyuv: rows averaged, then neighbours, each
// rounding up; then (112 B - 74 G - 38 R) >> 8 and (112 R - 94 G - 18 B) >> 8,
// flooring, plus 128. interleaved: one UV row (NV12; vu: VU, NV21), else U
// then V.
template <bool interleaved, bool rgba, bool vu = false>
VARNEK_AVX2 void RowPair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v,
                         int width) {
    // B G R A: 112, -74, -38, 0 and -18, -94, 112, 0; R G B A the reverse.
    const __m256i to_u = _mm256_set1_epi32(static_cast<int>(rgba ? 0x0070B6DA : 0x00DAB670));
    const __m256i to_v = _mm256_set1_epi32(static_cast<int>(rgba ? 0x00EEA270 : 0x0070A2EE));
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                           0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    for (int x = 0; x < width; x += kBlock) {
        const uint8_t* a = r0 + 4 * x;
        const uint8_t* b = r1 + 4 * x;
        const __m256i a0 = Load(a), a1 = Load(a + 32), a2 = Load(a + 64), a3 = Load(a + 96);
        const __m256i b0 = Load(b), b1 = Load(b + 32), b2 = Load(b + 64), b3 = Load(b + 96);
        Luma32<rgba>(a0, a1, a2, a3, y0 + x);
        Luma32<rgba>(b0, b1, b2, b3, y1 + x);
        const __m256i c0 = _mm256_avg_epu8(a0, b0), c1 = _mm256_avg_epu8(a1, b1);
        const __m256i c2 = _mm256_avg_epu8(a2, b2), c3 = _mm256_avg_epu8(a3, b3);
        // Chroma columns 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15, sorted below.
        const __m256i q0 = _mm256_avg_epu8(Even(c0, c1), Odd(c0, c1));
        const __m256i q1 = _mm256_avg_epu8(Even(c2, c3), Odd(c2, c3));
        const __m256i us =
            _mm256_srai_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(q0, to_u), _mm256_maddubs_epi16(q1, to_u)), 8);
        const __m256i vs =
            _mm256_srai_epi16(_mm256_hadd_epi16(_mm256_maddubs_epi16(q0, to_v), _mm256_maddubs_epi16(q1, to_v)), 8);
        const __m256i uv = _mm256_shuffle_epi8(
            _mm256_permute4x64_epi64(_mm256_add_epi8(_mm256_packs_epi16(us, vs), bias), 0xd8), order);
        const __m128i u16 = _mm256_castsi256_si128(uv), v16 = _mm256_extracti128_si256(uv, 1);
        if (interleaved) {
            const __m128i first = vu ? v16 : u16, second = vu ? u16 : v16;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm_unpacklo_epi8(first, second));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x + 16), _mm_unpackhi_epi8(first, second));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), u16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), v16);
        }
    }
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Columns the AVX2 path converts; libyuv takes the rest, and single rows.
int FastWidth(int width, int rows) { return rows == 2 && HasAvx2() ? width / kBlock * kBlock : 0; }

// BT.601 limited range chroma weights x 64, each set summing to 0 so that
// grey stays 128; B, G, R.
constexpr int kUb = 7196, kUg = -4768, kUr = -2428;
constexpr int kVb = -1170, kVg = -6026, kVr = 7196;
// A sum over 16 pixels x 64 x 256: the shift back.
constexpr int kBlockShift = 18;

int BlockChroma(int32_t acc) { return std::clamp(128 + ((acc + (1 << (kBlockShift - 1))) >> kBlockShift), 0, 255); }

void BlocksToChromaPlain(const uint8_t* src, int stride, bool rgba, int from, int width, uint8_t* u, uint8_t* v) {
    const int b = rgba ? 2 : 0, r = rgba ? 0 : 2;
    for (int x = from; x + 4 <= width; x += 4) {
        int sb = 0, sg = 0, sr = 0;
        for (int row = 0; row < 4; ++row) {
            const uint8_t* p = src + int64_t{row} * stride + 4 * int64_t{x};
            for (int k = 0; k < 16; k += 4) sb += p[k + b], sg += p[k + 1], sr += p[k + r];
        }
        u[x / 4] = static_cast<uint8_t>(BlockChroma(kUb * sb + kUg * sg + kUr * sr));
        v[x / 4] = static_cast<uint8_t>(BlockChroma(kVb * sb + kVg * sg + kVr * sr));
    }
}

// The weighed sums of blocks 0 2 4 6 (lane 0) and 1 3 5 7 (lane 1), as 32 bits.
VARNEK_AVX2 inline __m256i Weigh(__m256i a, __m256i b, __m256i w, __m256i round) {
    const __m256i acc = _mm256_hadd_epi32(_mm256_madd_epi16(a, w), _mm256_madd_epi16(b, w));
    return _mm256_srai_epi32(_mm256_add_epi32(acc, round), kBlockShift);
}

// 8 blocks (32 pixels of four rows) at a step: per 8 pixels of a row, each
// channel's neighbours paired and summed over the rows in 16 bits, the
// pairs added into the blocks' sums, then weighed in 32 bits.
VARNEK_AVX2 int BlocksToChromaAvx2(const uint8_t* src, int stride, bool rgba, int width, uint8_t* u, uint8_t* v) {
    // Within each lane of 4 pixels: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 ...
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                           0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const int c0u = rgba ? kUr : kUb, c2u = rgba ? kUb : kUr, c0v = rgba ? kVr : kVb, c2v = rgba ? kVb : kVr;
    const __m256i wu = _mm256_setr_epi16(c0u, kUg, c2u, 0, c0u, kUg, c2u, 0, c0u, kUg, c2u, 0, c0u, kUg, c2u, 0);
    const __m256i wv = _mm256_setr_epi16(c0v, kVg, c2v, 0, c0v, kVg, c2v, 0, c0v, kVg, c2v, 0, c0v, kVg, c2v, 0);
    const __m256i round = _mm256_set1_epi32(1 << (kBlockShift - 1));
    const __m128i grey = _mm_set1_epi16(128);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i block[4];
        for (int c = 0; c < 4; ++c) {
            __m256i sum = _mm256_setzero_si256();
            for (int row = 0; row < 4; ++row) {
                const __m256i px = Load(src + int64_t{row} * stride + 4 * int64_t{x + 8 * c});
                sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, pairs), ones));
            }
            // B G R A of pixels 0-1 plus those of 2-3: lane 0 block 2c, lane 1 block 2c + 1.
            block[c] = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 8));
        }
        // Blocks 0 2 | 1 3 and 4 6 | 5 7, four sums each.
        const __m256i a = _mm256_unpacklo_epi64(block[0], block[1]);
        const __m256i b = _mm256_unpacklo_epi64(block[2], block[3]);
        const __m256i both = _mm256_packs_epi32(Weigh(a, b, wu, round), Weigh(a, b, wv, round));  // U even, V even | U odd, V odd
        const __m128i even = _mm256_castsi256_si128(both), odd = _mm256_extracti128_si256(both, 1);
        const __m128i uw = _mm_add_epi16(_mm_unpacklo_epi16(even, odd), grey);
        const __m128i vw = _mm_add_epi16(_mm_unpackhi_epi16(even, odd), grey);
        const __m128i bytes = _mm_packus_epi16(uw, vw);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 4), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 4), _mm_srli_si128(bytes, 8));
    }
    return x;
}

// rows is 1 or 2.
void RowsToI420(const uint8_t* src, int src_stride, bool rgba, uint8_t* y, int y_stride, uint8_t* u, uint8_t* v,
                int width, int rows) {
    const int fast = FastWidth(width, rows);
    if (fast > 0)
        (rgba ? RowPair<false, true> : RowPair<false, false>)(src, src + src_stride, y, y + y_stride, u, v, fast);
    if (fast < width)
        (rgba ? libyuv::ABGRToI420 : libyuv::ARGBToI420)(src + 4 * fast, src_stride, y + fast, y_stride, u + fast / 2,
                                                         0, v + fast / 2, 0, width - fast, rows);
}

void RowsToInterleaved(const uint8_t* src, int src_stride, bool rgba, bool vu, uint8_t* y, int y_stride, uint8_t* uv,
                       int width, int rows) {
    const int fast = FastWidth(width, rows);
    if (fast > 0) {
        const auto pair = rgba ? (vu ? RowPair<true, true, true> : RowPair<true, true>)
                               : (vu ? RowPair<true, false, true> : RowPair<true, false>);
        pair(src, src + src_stride, y, y + y_stride, uv, nullptr, fast);
    }
    if (fast < width) {
        const auto rest = rgba ? (vu ? libyuv::ABGRToNV21 : libyuv::ABGRToNV12)
                               : (vu ? libyuv::ARGBToNV21 : libyuv::ARGBToNV12);
        rest(src + 4 * fast, src_stride, y + fast, y_stride, uv + fast, 0, width - fast, rows);
    }
}

}  // namespace

void RgbBlocksToChroma(const uint8_t* src, int stride, bool rgba, int width, uint8_t* u, uint8_t* v) {
    const int done = HasAvx2() ? BlocksToChromaAvx2(src, stride, rgba, width, u, v) : 0;
    BlocksToChromaPlain(src, stride, rgba, done, width, u, v);
}

namespace {

// Pairs of rows, the pair after next fetched ahead: a host's picture is
// mostly out of the cache, and the conversion's rows wait on memory that a
// copy would stream. Fetched ahead, a cold picture converts in about the
// time of a copy, not 1.2 to 1.4 times it. Pairs convert independently, so
// the bytes are those of one call over the picture.
template <typename Pair>
void ByPairs(const uint8_t* src, int stride, int w, int h, int rows_after, Pair pair) {
    const int64_t row_bytes = int64_t{w} * 4;
    for (int y = 0; y < h; y += kStripRows) {
        for (int ahead = y + kFetchAheadRows; ahead < std::min(h + rows_after, y + kFetchAheadRows + kStripRows);
             ++ahead) {
            const uint8_t* row = src + int64_t{ahead} * stride;
            for (int64_t at = 0; at < row_bytes; at += 64) __builtin_prefetch(row + at);
            __builtin_prefetch(row + row_bytes - 1);
        }
        pair(src + int64_t{y} * stride, y, std::min(kStripRows, h - y));
    }
}

template <bool rgba>
VARNEK_AVX2 void LumaPair(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, int width) {
    for (int x = 0; x < width; x += kBlock) {
        const uint8_t* a = r0 + 4 * x;
        const uint8_t* b = r1 + 4 * x;
        Luma32<rgba>(Load(a), Load(a + 32), Load(a + 64), Load(a + 96), y0 + x);
        Luma32<rgba>(Load(b), Load(b + 32), Load(b + 64), Load(b + 96), y1 + x);
    }
}

// libyuv's luma of one pixel, as its rows compute it.
uint8_t LumaOf(const uint8_t* p, bool rgba) {
    const int r = p[rgba ? 0 : 2], g = p[1], b = p[rgba ? 2 : 0];
    return static_cast<uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8);
}

}  // namespace

void RgbPictureTo420(const uint8_t* src, int stride, bool rgba, int w, int h, uint8_t* const data[],
                     const int linesize[], Layout420 layout, int rows_after) {
    ByPairs(src, stride, w, h, rows_after, [&](const uint8_t* from, int y, int rows) {
        uint8_t* luma = data[0] + int64_t{y} * linesize[0];
        const int64_t chroma_row = y / 2;
        if (layout == Layout420::kI420)
            RowsToI420(from, stride, rgba, luma, linesize[0], data[1] + chroma_row * linesize[1],
                       data[2] + chroma_row * linesize[2], w, rows);
        else
            RowsToInterleaved(from, stride, rgba, layout == Layout420::kNV21, luma, linesize[0],
                              data[1] + chroma_row * linesize[1], w, rows);
    });
}

void RgbPictureToLuma(const uint8_t* src, int stride, bool rgba, int w, int h, uint8_t* y_plane, int y_stride,
                      int rows_after) {
    ByPairs(src, stride, w, h, rows_after, [&](const uint8_t* from, int y, int rows) {
        uint8_t* luma = y_plane + int64_t{y} * y_stride;
        const int fast = FastWidth(w, rows);
        if (fast > 0) (rgba ? LumaPair<true> : LumaPair<false>)(from, from + stride, luma, luma + y_stride, fast);
        for (int r = 0; r < rows; ++r)
            for (int x = fast; x < w; ++x)
                luma[int64_t{r} * y_stride + x] = LumaOf(from + int64_t{r} * stride + 4 * int64_t{x}, rgba);
    });
}

}  // namespace varnek
