// Reading written files back: the audio stream decoded, and the packet order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnek::test {

struct DecodedAudio {
    bool ok = false;
    std::string error;
    std::string codec;   // decoder name
    int sample_rate = 0;
    int channels = 0;
    std::string layout;  // as the container states it ("5.1(side)"), from the stream parameters
    int frame_size = 0;  // from the stream parameters (0 when not known)
    std::vector<std::vector<float>> planes;  // one per channel
    int64_t packets = 0;
    int64_t packets_without_duration = 0;
    double first_pts_s = 0;  // of the first packet, in seconds (NaN when unset)
    int64_t samples() const { return planes.empty() ? 0 : static_cast<int64_t>(planes[0].size()); }
    double seconds() const { return sample_rate ? static_cast<double>(samples()) / sample_rate : 0; }
};

// Decodes an audio stream of the file to float samples: the one with this
// index, or (-1) the best one.
DecodedAudio DecodeAudio(const std::string& path, int stream_index = -1);

struct PacketInfo {
    int media_type = -1;  // AVMEDIA_TYPE_*
    int stream_index = -1;
    double dts_s = 0;     // NaN when unset
    double pts_s = 0;
    double duration_s = 0;
};

// Every packet of the file in file order.
std::vector<PacketInfo> ReadPackets(const std::string& path);

// Duration in seconds of the first stream of a type, from its packets
// (last pts + duration - first pts); negative when absent.
double StreamSpan(const std::vector<PacketInfo>& packets, int media_type);

}  // namespace varnek::test
