// The one path from the encoder picture to video_queue, shared by the
// synchronous push, the encode thread and the drain at the end of the video.
#pragma once

#include <cstdint>

#include "video/video_pipeline.h"

namespace varnek {

struct VideoEncodeTarget {
    AVStream* stream = nullptr;
    AVCodecContext* ctx = nullptr;
};

// kOk with both found; VARNEK_ERR_NO_VIDEO_STREAM when the container has no
// video stream, VARNEK_ERR_VIDEO_STREAM_NO_ENCODER when the stream has no
// encoder context.
int32_t FindVideoEncoder(VideoState* vp, VideoEncodeTarget* target);

// Sends frame (null: drain), receives every packet, gives it its duration,
// rescales it to the stream time base and queues it. A packet without pts
// from an encoder that never delays gets fallback_pts. kOk;
// VARNEK_ERR_VIDEO_ENCODE with the encoder's code in *av_error; or
// VARNEK_ERR_PACKET_NO_MEMORY when a packet could not be queued.
// Called by the thread that owns the encoder (host thread in push mode 0,
// encode thread in push mode 1); video_queue takes its own lock.
int32_t SendVideoFrame(VideoState* vp, const VideoEncodeTarget& target, AVFrame* frame, int64_t fallback_pts,
                       int* av_error);

// Stamps frame, a picture in the output's format and size, with pts and
// sends it; answers as SendVideoFrame. Called by the thread that owns the
// encoder.
int32_t EncodeFrame(VideoState* vp, const VideoEncodeTarget& target, AVFrame* frame, int64_t pts, int* av_error);

// EncodeFrame of enc_frame.
int32_t EncodePicture(VideoState* vp, const VideoEncodeTarget& target, int64_t pts, int* av_error);

// Push mode 0, host video thread, under video_encoder_mutex: a frame over
// the host's own picture, for the encoder to read where it lies, when the
// picture already is the encoder picture (the output's format and size,
// packed) and the encoder is done with a picture when its send returns, so
// that the host may reuse it after the push. Null, with *result kOk, when
// the picture must be converted or copied instead; null with a failure
// value when the direct copy would have refused it.
FramePtr LendHostPicture(VideoState* vp, const VideoEncodeTarget& target, const VideoFrameDesc* picture,
                         int32_t* result);

}  // namespace varnek
