// Reading media files back in tests: streams, packets, decoded frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ffmpeg.h"

namespace varnek::test {

struct StreamInfo {
    int index = -1;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;          // codec short name ("h264", "aac")
    uint32_t codec_tag = 0;
    int64_t bit_rate = 0;
    int width = 0, height = 0;
    std::string pix_fmt;        // "yuv420p"; empty for audio
    AVRational avg_frame_rate{0, 1};
    AVRational r_frame_rate{0, 1};
    AVRational time_base{0, 1};
    AVRational sample_aspect_ratio{0, 1};
    int sample_rate = 0, channels = 0;
    std::string sample_fmt;     // "fltp"; empty for video
    int extradata_size = 0;
    int disposition = 0;  // AV_DISPOSITION_* flags
    std::map<std::string, std::string> metadata;
};

struct MediaInfo {
    std::string format;         // demuxer short name list ("mov,mp4,m4a,3gp,3g2,mj2")
    std::map<std::string, std::string> metadata;
    std::vector<StreamInfo> streams;
    int64_t duration_us = AV_NOPTS_VALUE;
    int packet_size = 0;        // MPEG pack size seen by the demuxer, when known

    const StreamInfo* First(AVMediaType type) const;
    // Container tag by key ignoring case, as libavformat compares them;
    // null when absent.
    const std::string* Tag(const std::string& key) const;
};

// Opens path with libavformat and reads its stream table; false and a reason
// in *error when the file cannot be opened or probed.
bool ReadMediaInfo(const std::string& path, MediaInfo* info, std::string* error = nullptr);

// Every packet of the file in demuxing order (ref-counted copies).
std::vector<PacketPtr> ReadAllPackets(const std::string& path);

// Decodes every frame of one stream, the decoder drained at the end.
std::vector<FramePtr> DecodeStream(const std::string& path, int stream_index);

// Size of a file in bytes, -1 when it does not exist.
int64_t FileSize(const std::string& path);

}  // namespace varnek::test
