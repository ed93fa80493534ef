// BGRA and RGBA rows to 4:2:0, a pair of rows at a time, for the push's
// conversion.
//
// The bytes are exactly those of libyuv's ARGBToI420 / ARGBToNV12 / ARGBToNV21
// (BGRA) and ABGRToI420 / ABGRToNV12 / ABGRToNV21 (RGBA) over the same rows (BT.601, limited range). Each pair is read once for its luma and
// its chroma, where libyuv reads it twice; on processors without AVX2, and
// for the columns past the last 32, libyuv converts them.
//
// Pure functions: any thread, no state but the processor check made once.
#pragma once

#include <cstdint>

namespace varnek {

// How the 4:2:0 planes are laid out: three planes, or the chroma
// interleaved U V (NV12) or V U (NV21).
enum class Layout420 { kI420, kNV12, kNV21 };

// A whole BGRA (or, with rgba, RGBA) picture of width x height, rows stride
// bytes apart, into 4:2:0 planes of layout, the rows of each pair fetched
// ahead of their conversion; also the first rows_after rows past the last,
// for a strip of a larger picture. A single last row is its own chroma
// pair, as in libyuv.
void RgbPictureTo420(const uint8_t* src, int stride, bool rgba, int width, int height, uint8_t* const data[],
                     const int linesize[], Layout420 layout, int rows_after = 0);

// The luma plane alone of RgbPictureTo420, the same bytes.
void RgbPictureToLuma(const uint8_t* src, int stride, bool rgba, int width, int height, uint8_t* y, int y_stride,
                      int rows_after = 0);

// The chroma of the 4 x 4 pixel blocks of four BGRA (or, with rgba, RGBA)
// rows stride bytes apart: what a 2:1 downscale's 4:2:0 output takes from
// them, width / 4 samples each into u and v (width a multiple of 4). Each
// is BT.601 limited range of the block's sums with 14-bit weights, rounded
// once: the picture converted first (chroma floored there, 8-bit weights)
// and then averaged falls 0.3 to 0.5 dB behind in R, G and B.
void RgbBlocksToChroma(const uint8_t* src, int stride, bool rgba, int width, uint8_t* u, uint8_t* v);

}  // namespace varnek
