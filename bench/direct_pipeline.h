// A minimal BGRA -> libyuv -> libx264 -> mp4 encoder on one thread, written
// without the library, to measure the library against.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DirectSettings {
    int width = 0, height = 0;
    int fps = 30;
    int64_t bit_rate = 0;
    std::vector<std::pair<std::string, std::string>> x264_options;
};

// Encodes frames.size() cycled over count pictures; seconds taken, or a
// negative value on failure.
double RunDirectPipeline(const DirectSettings& s, const std::vector<std::vector<uint8_t>>& frames, int count,
                         const std::string& path);
