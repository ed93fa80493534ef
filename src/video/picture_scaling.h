// libyuv conversion and scaling of a packed host picture into 4:2:0 planes:
// the general path's work for the formats libyuv knows, in place of the
// FFmpeg scaler.
//
// Pure functions: any thread; the scratch memory is the caller's.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "video/bgra_rows.h"

namespace varnek {

// Whether PackedToPlanes takes pictures of src into out (BGRA, RGBA, NV12,
// NV21 or YUV420P into YUV420P, NV12 or NV21, at any sizes).
bool LibyuvConvertible(AVPixelFormat src, AVPixelFormat out);

// The layout of a 4:2:0 encoder format (YUV420P, NV12 or NV21); kI420 for
// any other.
Layout420 LayoutOf(AVPixelFormat out);

// Whether PackedToPlanes scales from src_w x src_h to out_w x out_h: the
// same size, or each way the same, 2:1 or 1.5:1 (4K to 1080p, 1440p or
// 1080p to 720p). At other steps, growing included, libyuv's bilinear filter
// falls 0.5 to 6 dB (mostly chroma) below libswscale's bicubic on a grainy
// picture, measured; those stay with libswscale.
bool LibyuvScales(int src_w, int src_h, int out_w, int out_h);

// Whether PackedToPlanes converts and scales a picture a strip of rows at a
// time (any format it takes, exactly 3:2 or 2:1 each way, the rows a
// multiple of the strip); its scratch is then StripScratchBytes(src_w), a
// few rows.
bool StripScaled(AVPixelFormat src, int src_w, int src_h, int out_w, int out_h);
int64_t StripScratchBytes(int src_w);

// Bytes of scratch PackedToPlanes needs for a picture that changes size:
// StripScratchBytes at the strips' sizes; else the picture as YUV420P at
// its own size unless it comes so, the chroma planes at the output size for
// NV12 and two rows for the 3:2 filter; 0 at the same size, -1 for a size
// libavutil refuses.
int64_t ScratchBytes(AVPixelFormat src, int src_w, int src_h, AVPixelFormat out, int out_w, int out_h);

// A tightly packed picture of src at src_w x src_h into planes of out at
// out_w x out_h. A picture that changes size is converted at its own size
// (the rows' exact conversion for BGRA and RGBA) and its planes then scaled
// bilinear (2:1 libyuv's 2 x 2 average, 3:2 a filter of fixed weights; at
// 2:1 a 4-byte picture's chroma on the strips is that of each 4 x 4 block);
// at the strips' sizes a strip of rows at a time, so that a scaled picture
// costs about 1.3 times its conversion (4-byte input), or at 3:2 about 1.2
// times its copy and at 2:1 less than the copy (4:2:0 input, whose luma is
// scaled where it lies and chroma interleaved or split on the way; in the
// cache, 1080p). kOk, or VARNEK_ERR_SCALE for what LibyuvConvertible or
// LibyuvScales refuses (nothing written).
int32_t PackedToPlanes(const uint8_t* src, AVPixelFormat src_fmt, int src_w, int src_h, uint8_t* scratch,
                       uint8_t* const dst[], const int dst_linesize[], AVPixelFormat out_fmt, int out_w, int out_h);

}  // namespace varnek
