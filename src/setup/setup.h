// Encode start: the stages apiEncoderEncode runs before the first input.
#pragma once

#include <cstdint>

#include "instance/encoder_instance.h"
#include "base/result.h"

namespace varnek {

// The name a recording into the replay buffer alone is set up by: MP4 and
// its codecs, which every save container of the common ones can carry.
constexpr const char kBufferOnlyName[] = "replay.mp4";

// apiEncoderEncode after its handle check.
int32_t EncodeStart(EncoderInstance* inst);
// Starts the worker threads of the configured media; 1 or a failure value.
int32_t StartWorkerThreads(EncoderInstance* inst);
// Encoding context: queues, encoder picture, ring, audio buffers, codec options.
int32_t InitEncodeContext(EncoderInstance* inst);
// Rebuilds an audio track's resampler, resample buffer and PCM FIFO from its
// current formats.
int32_t SetupResampler(EncoderInstance* inst, int track = 0);
// A track's host PCM format within the bounds the library takes; 1 or a
// failure value.
int32_t CheckAudioSource(const EncoderConfig& cfg);
// Makes the video pipeline's enc_frame (AllocPackedPicture) for out_pix_fmt,
// out_width x out_height, as a key picture, unless one exists.
int32_t AllocEncodeFrame(EncoderInstance* inst);
// Writes the fixed x264 tuning set into codec_opts; always 1.
int32_t SetX264Options(EncoderInstance* inst);

// Output context, metadata, streams and the open output file.
int32_t InitOutputFile(EncoderInstance* inst);

int32_t NewVideoStream(EncoderInstance* inst);
// The stream of audio track `track`, after the ones before it;
// VARNEK_ERR_NO_AUDIO_ENCODER when no audio encoder can be found (the start
// answers 0 for track 0's).
int32_t NewAudioStream(EncoderInstance* inst, int track = 0);
void ChoosePixelFormat(AVCodecContext* ctx, const AVCodec* encoder);
// host_rate: the host set the rate (a replacement is then a warning).
void ChooseSampleRate(AVCodecContext* ctx, const AVCodec* encoder, bool host_rate = true);
void ChooseSampleFormat(AVCodecContext* ctx, const AVCodec* encoder);
// Most channels an encoded stream has: FFmpeg has a default layout up to eight.
constexpr int kMaxEncodedChannels = 8;

// Opens the encoder of every encoded stream.
int32_t OpenCodec(EncoderInstance* inst);
// The entries of options that apply to this encoder and stream; owned by the
// caller, null when nothing applies or a specifier is invalid.
AVDictionary* FilterCodecOptions(AVDictionary* options, const AVCodec* encoder, AVFormatContext* ctx,
                                 const AVStream* st);
// Whether an option's stream specifier (the text after its ':') names st.
enum class SpecifierMatch { kNo, kYes, kInvalid };
SpecifierMatch MatchStreamSpecifier(AVFormatContext* ctx, const AVStream* st, const char* specifier);

}  // namespace varnek
