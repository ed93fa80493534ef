// Checks and time stamps of the packets a host demuxed itself, shared by the
// stream copy of both media.
#pragma once

#include "base/ffmpeg.h"

namespace varnek {

inline bool ValidTimeBase(AVRational tb) { return tb.num > 0 && tb.den > 0; }

// Rounds to the nearest tick; unset stamps stay unset, an unset duration 0.
void RescalePacketTimes(AVPacket* pkt, AVRational from, AVRational to);

// The payload is read (copied, or written by the muxer) as data and size say:
// a ref-counted one must lie inside its buffer. A packet without bytes gives
// the container nothing to store, and the MPEG-PS muxer spins on one for
// good at the trailer when nothing follows it, side data or not.
bool PayloadUsable(const AVPacket* p);
// Whether the packet's stamps (in time base tb, a valid one) and duration lie
// within 2^50 us (about 35 years) either way: the muxers add and rescale
// them, and a stamp near INT64_MAX overflows there and spoils the trailer.
bool StampsUsable(const AVPacket* p, AVRational tb);

// The packet flags a host may set. FFmpeg gives the other bits meanings of
// its own (0x2000 has the muxer read the payload as a frame record).
constexpr int kHostPacketFlags =
    AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_TRUSTED | AV_PKT_FLAG_DISPOSABLE;

}  // namespace varnek
