// The one send/receive loop of every encoder in the library.
#pragma once

#include <cstdint>
#include <functional>

#include "base/ffmpeg.h"

namespace varnek {

// Takes one packet the encoder has ready; kOk, or the failure value that
// ends the loop (with FFmpeg's code in *av_error when an FFmpeg call failed).
using PacketSink = std::function<int32_t(AVPacket* packet, int* av_error)>;

// Called by the thread that owns the encoder. Sends `frame` (null: the
// drain) and hands every packet the encoder then has ready to `sink`, which
// owns the packet's reference until it returns. kOk when everything went
// out. `refused` when the encoder refused the frame or receiving failed with
// anything but EAGAIN or the end of the drain, FFmpeg's code then in
// *av_error. The sink's own failure value as it answered it, with what it
// put in *av_error. Draining an encoder that is already drained is no
// failure. The caller decides what a failure ends; it never passes silently.
int32_t SendAndReceive(AVCodecContext* ctx, const AVFrame* frame, AVPacket* pkt, int32_t refused, int* av_error,
                       const PacketSink& sink);

}  // namespace varnek
