// The frame number of a synthetic picture as a row of black and white
// blocks across its top, coarse enough to survive a low bit rate and
// scaling, so that a decoded file can be checked frame by frame.
#pragma once

#include <cstdint>

namespace varnek_encode {

constexpr int kFrameCodeBits = 16;  // most significant bit leftmost

struct CodeRect {
    int x, y, w, h;
};

// The code band covers the rows [0, FrameCodeBandHeight) of the picture.
inline int FrameCodeBandHeight(int height) {
    int h = height / 12;
    if (h < 16) h = 16;
    if (h > height) h = height;
    return h;
}

// Block of bit (0 = most significant) in a picture of width x height: the
// width is split into kFrameCodeBits + 4 columns, the outer two on each
// side left empty.
inline CodeRect FrameCodeBlock(int width, int height, int bit) {
    const int columns = kFrameCodeBits + 4;
    const int band = FrameCodeBandHeight(height);
    CodeRect r;
    r.x = (bit + 2) * width / columns;
    r.w = (bit + 3) * width / columns - r.x;
    r.y = band / 8;
    r.h = band - 2 * r.y;
    return r;
}

// The area of a block whose mean a reader compares with mid grey: its
// central half, clear of edge ringing and chroma bleeding.
inline CodeRect FrameCodeSample(int width, int height, int bit) {
    CodeRect r = FrameCodeBlock(width, height, bit);
    return CodeRect{r.x + r.w / 4, r.y + r.h / 4, r.w / 2 > 0 ? r.w / 2 : 1, r.h / 2 > 0 ? r.h / 2 : 1};
}

// Reads the number back from a luma plane; rows are stride bytes apart.
inline uint32_t ReadFrameCode(const uint8_t* luma, int stride, int width, int height) {
    uint32_t value = 0;
    for (int bit = 0; bit < kFrameCodeBits; ++bit) {
        const CodeRect s = FrameCodeSample(width, height, bit);
        uint64_t sum = 0;
        for (int y = s.y; y < s.y + s.h; ++y)
            for (int x = s.x; x < s.x + s.w; ++x) sum += luma[static_cast<int64_t>(y) * stride + x];
        const bool one = sum > 128u * static_cast<uint64_t>(s.w) * static_cast<uint64_t>(s.h);
        value = (value << 1) | (one ? 1u : 0u);
    }
    return value;
}

}  // namespace varnek_encode
