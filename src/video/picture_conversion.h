// Conversion of one host picture into the encoder picture enc_frame.
#pragma once

#include <cstdint>

#include "video/video_pipeline.h"

namespace varnek {

// FFmpeg pixel format of a per-picture image format code, AV_PIX_FMT_NONE
// for a code outside the table.
AVPixelFormat ImageFormatToPixelFormat(int32_t code);

// Bytes of a packed block (align 1) of fmt at width x height, then FFmpeg's
// input padding: libswscale's vector loads read past the last row of a
// picture under 64 pixels wide. Negative for an impossible picture.
int64_t PackedPictureBytes(AVPixelFormat fmt, int width, int height);

// What a failed allocation answers, as the picture's user names it.
struct PictureAllocFailures {
    int32_t no_frame;  // the frame record could not be allocated
    int32_t no_block;  // the block could not be (or no block exists for the picture)
};
// The encoder's picture.
constexpr PictureAllocFailures kEncoderPictureFailures{VARNEK_ERR_ENCODER_PICTURE, VARNEK_ERR_ENCODER_PICTURE_BUFFER};

// Allocates pic as one packed block (align 1) of fmt at width x height,
// PackedPictureBytes long (block_size counts the picture's own bytes).
// kOk, or one of the failures (pic is then empty).
int32_t AllocPackedPicture(PackedPicture* pic, AVPixelFormat fmt, int width, int height,
                           PictureAllocFailures failures);

// Hands the packed block of pic to a buffer reference owned by the frame, so
// that avcodec_send_frame takes a reference instead of copying the picture.
// false when the reference cannot be made (the picture is then unchanged).
// Called on the thread that owns the encoder.
bool ShareWithEncoder(PackedPicture* pic);

// Makes sure src_frame exists for src_pix_fmt at src_width x src_height, and
// a scaler when input and output differ. 1 or a failure value.
// Called on the converting thread (host thread in push mode 0, encode thread in 1).
int32_t AllocSourceFrame(VideoState* vp);

// The encoder picture's format for input src and the configured output
// format, given the encoder's formats (AV_PIX_FMT_NONE-ended, or null):
// NV12 or NV21 input goes to an encoder that takes it as it is.
AVPixelFormat EncoderPictureFormat(AVPixelFormat src, AVPixelFormat configured, const AVPixelFormat* formats);

// Which conversion a picture takes, from its size and code and the output.
// kLibyuv is the general path (its checks, its source picture and scaler
// kept as they were) with libyuv doing the scaler's work.
enum class ConversionPath { kBgraFast, kDirectCopy, kLibyuv, kGeneral };
ConversionPath PathOf(const VideoState* vp, const VideoFrameDesc* picture);
// The same for pictures of this pixel format and size.
ConversionPath PathFor(const VideoState* vp, AVPixelFormat fmt, int32_t width, int32_t height);

// The refusals of SwscalePicture_Varnek that follow from the picture and the
// configuration alone, before anything is allocated for it: 1 when none
// applies. Changes nothing, so the host thread may call it in push mode 1
// while the encode thread converts.
int32_t CheckPicture(const VideoState* vp, const VideoFrameDesc* picture);

// Push mode 1, host video thread, before a picture is stored: CheckPicture,
// then whether the encode thread will be able to make the scaler the
// picture needs (tried once per size in a row, ring_checked_*), with the
// value push mode 0 answers when it cannot.
int32_t CheckPictureForRing(VideoState* vp, const VideoFrameDesc* picture);

// Push mode 1, host video thread: the bytes a picture converted on the push
// takes (the output format packed at the output size), or -1. Reads only the
// output settings, which no thread changes during the run.
int32_t ConvertedPictureSize(const VideoState* vp);

// Whether pictures of this pixel format (the per-picture code's) and size are
// converted on the push in push mode 1: BGRA on its fast path, and pictures
// on the libyuv path at the output size or scaled a strip at a time
// (exactly 3:2 or 2:1). Reads only settings no thread changes during the run.
bool ConvertedOnPush(const VideoState* vp, AVPixelFormat fmt, int32_t width, int32_t height);

// Push mode 1, host video thread: converts a picture that CheckPicture passed
// and ConvertedOnPush takes into block, ConvertedPictureSize() bytes laid out
// as enc_frame is. The conversion state is not touched: the encode thread
// owns it. false when the few rows of scratch a scaled picture needs cannot
// be had.
bool ConvertOnPushInto(const VideoState* vp, const VideoFrameDesc* picture, uint8_t* block);

// Encode thread: a frame over a picture packed in the output's format and
// size (as ConvertOnPushInto makes it), for the encoder to read in place.
// release(opaque, data) runs when the last reference to the frame's buffer
// goes, on the thread that drops it: the caller's unref, or later for an
// encoder that holds pictures back. Null, with a failure value in *result
// and release never called, when the picture is not of the output's size
// and layout or memory runs out.
FramePtr FrameOverPacked(const VideoState* vp, const VideoFrameDesc* picture,
                         void (*release)(void* opaque, uint8_t* data), void* opaque, int32_t* result);

// Fills enc_frame from the picture: 1, or a failure value.
// Called on the converting thread (host thread in push mode 0, encode thread in 1).
int32_t SwscalePicture_Varnek(VideoState* vp, const VideoFrameDesc* picture);

}  // namespace varnek
