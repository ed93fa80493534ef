// Reading back recordings that may have been cut short: every decodable
// frame and sample, the decoder failures, and the MP4 box layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/picture_pattern.h"

namespace varnek::test {

struct Recording {
    bool opened = false;
    std::string error;  // why it did not open
    // Video: decoded pictures and their time stamps in seconds.
    std::vector<Yuv420> frames;
    std::vector<double> frame_times;
    double frame_duration = 0;  // 1 / frame rate of the stream
    // Audio: decoded samples, per plane as the decoder gave them.
    std::vector<std::vector<uint8_t>> audio_planes;
    int sample_rate = 0;
    int64_t samples = 0;
    // Failures: a packet or frame the decoder refused, or an error the
    // decoder reported. Packets the demuxer marked as cut off (the tail of a
    // killed recording) are left out and counted apart.
    int decode_errors = 0;
    int cut_packets = 0;

    double VideoSeconds() const;  // first frame to the end of the last one
    double AudioSeconds() const { return sample_rate ? double(samples) / sample_rate : 0; }
};

// Opens the file with libavformat and decodes its first video and first audio stream.
Recording ReadRecording(const std::string& path);

// Four-character types of the top-level boxes of an ISO media file, in file order.
std::vector<std::string> TopLevelBoxes(const std::string& path);
// A regular MP4/MOV layout: no fragment, one index, media data (the index
// before or after them).
::testing::AssertionResult IsRegularMp4(const std::vector<std::string>& boxes);

// One recording in this process through the C interface, pushed as fast as
// the library takes it: 40 pictures of 96x64 at 25 fps (BgraPattern) and
// 1.6 s of 44.1 kHz stereo PCM that changes from sample to sample.
struct Take {
    const char* name;      // file name in the directory given to RecordTake
    bool video = true;
    int interval_ms = 0;   // crash safety (0: off)
    int gop = 0;           // 0: the library's
    bool stop = false;     // stop then close instead of the end marks
    bool fast_start = false;  // MP4: the index before the media
};
constexpr int kTakeFrames = 40;
constexpr int kTakeFps = 25;
constexpr int kTakeRate = 44100;

struct TakeResult {
    bool done = false;               // apiEncodeIsDone reached 1
    std::vector<std::string> boxes;  // top-level boxes as it did, before the close
    int64_t size_at_done = 0;        // apiEncoderGetFileSize then
    int64_t output_bytes_at_done = 0;  // the statistics' output_bytes then
    std::vector<std::string> dir;    // names in the directory after the close, sorted
};
TakeResult RecordTake(const std::string& dir, const Take& take);

}  // namespace varnek::test
