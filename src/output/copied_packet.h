// Checks and time stamps of the packets a host demuxed itself, shared by the
// stream copy of both media.
#pragma once

#include "instance/ffmpeg.h"

namespace varnek {

inline bool ValidTimeBase(AVRational tb) { return tb.num > 0 && tb.den > 0; }

// Rounds to the nearest tick; unset stamps stay unset, an unset duration 0.
void RescalePacketTimes(AVPacket* pkt, AVRational from, AVRational to);

// The payload is read (copied, or written by the muxer) as data and size say:
// a ref-counted one must lie inside its buffer.
bool PayloadUsable(const AVPacket* p);

}  // namespace varnek
