// Stream copy: packets the host demuxed itself go into the output unchanged.
#pragma once

#include <cstdint>

#include "video/video_pipeline.h"

namespace varnek {

// Most packets wait for the video writer beyond this count.
constexpr int32_t kVideoPacketQueueLimit = 10;

// Host video thread, one at a time (frames_pushed and the header stripper are
// kept without a lock); reads the queue count and the run flags without one.
// The host keeps its packet: a borrowed payload is copied, a ref-counted one
// referenced.
int32_t PushVideoPacket(VideoState* vp, const AVPacket* packet);

// How copied video packets reach the queue.
enum class VideoCopyMode : int32_t {
    kUndecided = 0,
    kBytesUnchanged,      // the bytes go out as the host sent them
    kStripInBandHeaders,  // key frames lose the codec headers the output keeps globally
};

// Containers with global headers keep the codec headers once, in the stream's
// extradata; repeating them in key frames can upset players. H.264 and
// MPEG-1/2 go out byte for byte, and a stream whose headers exist only in-band
// keeps them, or nothing could decode it.
VideoCopyMode ChooseVideoCopyMode(AVCodecID out_codec, bool out_global_header, int out_extradata_size);

// The extract_extradata filter with remove=1 for the source's parameters;
// null when it cannot be set up for this codec.
BsfPtr MakeHeaderStripper(const AVCodecParameters* src, AVRational src_time_base);

// Replaces the payload of *packet by the filter's output, keeping its time
// stamps, flags and side data; false (packet unchanged) when the filter fails.
bool StripInBandHeaders(AVBSFContext* bsf, AVPacket* packet);

}  // namespace varnek
