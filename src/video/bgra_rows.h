// BGRA and RGBA rows to 4:2:0, a pair of rows at a time, for the push's
// conversion.
//
// The bytes are exactly those of libyuv's ARGBToI420 / ARGBToNV12 (BGRA) and
// ABGRToI420 / ABGRToNV12 (RGBA) over the same rows (BT.601, limited range). Each pair is read once for its luma and
// its chroma, where libyuv reads it twice; on processors without AVX2, and
// for the columns past the last 32, libyuv converts them.
//
// Pure functions: any thread, no state but the processor check made once.
#pragma once

#include <cstdint>

namespace varnek {

// rows is 1 or 2; a single row is its own chroma pair, as in libyuv.
void BgraRowsToI420(const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int width,
                    int rows);
void BgraRowsToNV12(const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* uv, int width, int rows);
void RgbaRowsToI420(const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int width,
                    int rows);
void RgbaRowsToNV12(const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* uv, int width, int rows);

// A whole BGRA (or, with rgba, RGBA) picture of width x height, rows stride
// bytes apart, into 4:2:0 planes (NV12 with nv12, else I420), the rows of
// each pair fetched ahead of their conversion; also the first rows_after
// rows past the last, for a strip of a larger picture.
void RgbPictureTo420(const uint8_t* src, int stride, bool rgba, int width, int height, uint8_t* const data[],
                     const int linesize[], bool nv12, int rows_after = 0);

}  // namespace varnek
