// Reads a written file back: every video frame, decoded, with its time stamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/picture_pattern.h"

namespace varnek::test {

struct DecodedVideo {
    bool opened = false;
    std::string codec;           // decoder name
    AVRational time_base{0, 1};  // of the video stream
    std::vector<int64_t> pts;    // best-effort time stamps, stream time base, in output order
    std::vector<Yuv420> frames;
    // Time stamp of frame i in milliseconds.
    int64_t PtsMs(size_t i) const;
};

// Decodes the first video stream of the file, draining the decoder.
DecodedVideo DecodeVideoFile(const std::string& path);

}  // namespace varnek::test
