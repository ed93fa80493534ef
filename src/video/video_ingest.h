// Raw pictures from the host: pacing, then the synchronous encode (push mode
// 0) or the picture ring (push mode 1).
#pragma once

#include <cstdint>

#include "video/video_pipeline.h"

namespace varnek {

// Bytes of the descriptor image at the head of a picture-ring slot: the fields
// of the 32-bit interface (format, width, height, stride, a zero where the
// stale data pointer was, size), whatever the pointer width of this build.
constexpr int32_t kRingSlotHeader = 24;
// In the header's zero field: the push converted the picture to the output
// format and size, laid out as the encoder picture.
constexpr int32_t kRingSlotConverted = 1;

// Slot size and count of the picture ring for the configured input: one
// packed input picture behind the header, thirty seconds of frames, the
// count cut to what fits INT32_MAX bytes. kOk, or VARNEK_ERR_FRAME_RING when
// no slot size exists for the input (count then 0).
int32_t PictureRingGeometry(const VideoState* vp, int32_t* slot_size, int32_t* slot_count);

// How many frames a picture captured at microtime (ms) fills when
// frames_pushed frames exist: 0 means it is dropped.
int32_t PacingCopies(double fps, int64_t microtime, int64_t frames_pushed);

// Pictures in a row that the pacing kept although the video already ran
// more than half a frame late against them; the next such one is dropped.
constexpr int32_t kLateRunToDrop = 3;

// PacingCopies, and a lead it keeps taken back: once kLateRunToDrop pictures
// in a row find the written video more than half a frame late, the next one
// is dropped (a lag of more than half a frame is repeated over by
// PacingCopies itself). late_run: the count of such pictures, kept by the
// caller between pushes.
int32_t PacingCopiesKeptTrue(double fps, int64_t microtime, int64_t frames_pushed, int32_t* late_run);

// Holds the host back while more than five seconds of video packets are
// queued (and, with audio, the PCM FIFO is not starving) and the video writer
// still runs. Returns the number of 20 ms waits. Host thread; reads the queue
// counts without their lock.
int32_t WaitForVideoWriter(VideoState* vp);

// What every picture meets first, whichever output takes it: the running
// and stop marks, the pause and the pacing, with their counts. 1 with
// *copies the frames the picture fills (0: dropped, and 1 is the push's
// answer), or the push's failure. Host video thread.
int32_t PacePicture(VideoState* vp, const VideoFrameDesc* picture, int64_t microtime, int32_t* copies);

// apiEncoderPushVideo behind the handle check. Host thread, one at a time;
// in push mode 0 it holds video_encoder_mutex while it converts and encodes.
int32_t PushVideo(VideoState* vp, const VideoFrameDesc* picture, int64_t microtime);

// Ends the host's video: in push mode 0 drains the encoder on the calling
// thread, then marks the end so that the writer finishes once the drained
// packets are written; in push mode 1 the encode thread does the drain.
// Any host thread (apiEncodePushVideoTrailer); the drain holds
// video_encoder_mutex, so a push in progress on another thread ends first.
// Always 1.
int32_t EndVideoInput(VideoState* vp);

// Any host thread, once stop is set: the encode thread, which may be waiting
// for a picture, ends without taking more.
void StopVideoInput(VideoState* vp);

}  // namespace varnek
