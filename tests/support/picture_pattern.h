// Test pictures whose R, G and B differ, planar 4:2:0 references and PSNR.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace varnek::test {

// 8-bit 4:2:0 planes; chroma planes are ceil(w/2) x ceil(h/2).
struct Yuv420 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
    int ChromaWidth() const { return (width + 1) / 2; }
    int ChromaHeight() const { return (height + 1) / 2; }
};

// A BGRA picture (bytes B, G, R, A) with separate gradients in the three
// channels and a bright block whose place depends on index, so that a
// channel swap, a flip or a picture of another index all fail a comparison.
// Rows are stride bytes apart (0: 4 x width); the padding bytes hold 0x55.
std::vector<uint8_t> BgraPattern(int width, int height, int index, int stride = 0);

// Converts a packed picture (rows stride bytes apart, 0: packed) of fmt to
// 4:2:0 at out_w x out_h with the same scaler settings as the library.
Yuv420 ToYuv420(const uint8_t* data, AVPixelFormat fmt, int width, int height, int stride, int out_w, int out_h);
Yuv420 FrameToYuv420(const AVFrame* frame);

// The planes of a 4:2:0 picture packed as YUV420P, NV12 or NV21 (align 1).
std::vector<uint8_t> PackYuv(const Yuv420& pic, AVPixelFormat fmt);

struct PlanePsnr {
    double y = 0, u = 0, v = 0;
    double Min() const;
};
// Peak signal-to-noise ratio per plane in dB (99 for identical planes).
PlanePsnr ComparePictures(const Yuv420& a, const Yuv420& b);

}  // namespace varnek::test
