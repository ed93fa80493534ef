// The one send/receive loop of every encoder in the library.
#pragma once

#include <functional>

#include "base/ffmpeg.h"

namespace varnek {

// Called by the thread that owns the encoder. Sends `frame` (null: the
// drain) and hands every packet the encoder then has ready to `sink`, which
// owns the packet's reference until it returns. 0 when everything went out;
// otherwise the error that ended the loop: the encoder refused the frame,
// receiving failed with anything but EAGAIN or the end of the drain, or the
// sink's own negative result. Draining an encoder that is already drained is
// no failure. The caller decides what a failure ends; it never passes
// silently.
int SendAndReceive(AVCodecContext* ctx, const AVFrame* frame, AVPacket* pkt, const std::function<int(AVPacket*)>& sink);

}  // namespace varnek
