// Small YUV420P pictures that carry their index as eight black or white
// bars, readable from the decoded luma whatever the encoder loses.
#pragma once

#include <cstdint>
#include <vector>

#include "support/picture_pattern.h"

namespace varnek::test {

constexpr int kMarkerBars = 8;

inline std::vector<uint8_t> MarkedYuv420p(int index, int width, int height) {
    std::vector<uint8_t> yuv(size_t(width) * height * 3 / 2, 128);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            yuv[size_t(y) * width + x] = (index >> (x * kMarkerBars / width)) & 1 ? 235 : 16;
    return yuv;
}

inline int ReadMarker(const Yuv420& f) {
    int index = 0;
    for (int b = 0; b < kMarkerBars; ++b) {
        const int x = (2 * b + 1) * f.width / (2 * kMarkerBars);
        if (f.y[size_t(f.height / 2) * f.width + x] > 128) index |= 1 << b;
    }
    return index;
}

}  // namespace varnek::test
