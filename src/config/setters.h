// Configuration setters behind the exports: they only store values into the
// instance. The caller has already tested the handle. All of them run on the
// host's configuring thread and take no lock.
#pragma once

#include <cstdint>

#include "instance/encoder_instance.h"

namespace varnek {

// Text limits, terminator included.
constexpr size_t kOutputPathSize = sizeof(EncoderConfig::output_path);
constexpr size_t kCodecNameSize = sizeof(EncoderConfig::video_codec);
static_assert(sizeof(EncoderConfig::audio_codec) == kCodecNameSize, "codec name fields differ");

int32_t SetImageSize(EncoderInstance* inst, int32_t width, int32_t height);
int32_t SetImageFormat(EncoderInstance* inst, int32_t code);
int32_t SetOutputSize(EncoderInstance* inst, int32_t width, int32_t height);
int32_t SetOutputPath(EncoderInstance* inst, const char* path);
int32_t SetHeaderMetadata(EncoderInstance* inst, const HeaderMetadata& metadata);
int32_t SetFps(EncoderInstance* inst, double fps);
int32_t SetVideoBitrate(EncoderInstance* inst, int32_t kbps);
int32_t SetVideoProfile(EncoderInstance* inst, const char* profile);
int32_t SetVideoCodec(EncoderInstance* inst, const char* name);
int32_t SetGopSize(EncoderInstance* inst, int32_t gop);
int32_t SetAspect(EncoderInstance* inst, double aspect);
int32_t SetAudioSrcContext(EncoderInstance* inst, int32_t channels, int32_t sample_rate, int32_t bits_per_sample);
int32_t SetAudioSrcContext2(EncoderInstance* inst, int32_t channels, int32_t sample_rate, int32_t sample_fmt);
int32_t SetAudioBitrate(EncoderInstance* inst, int32_t kbps);
int32_t SetAudioEncodeContext(EncoderInstance* inst, int32_t channels, int32_t sample_rate);
int32_t SetAudioCodec(EncoderInstance* inst, const char* name);
int32_t EnableNs(EncoderInstance* inst);
int32_t SetNsLevel(EncoderInstance* inst, int32_t level);
int32_t SetMp3VbrQuality(EncoderInstance* inst, int32_t quality);
int32_t SetVideoPktPushMode(EncoderInstance* inst, int32_t mode);
int32_t EnableHw(EncoderInstance* inst);
int32_t SetAudioOrgStream(EncoderInstance* inst, AVStream* stream);
int32_t SetVideoOrgStream(EncoderInstance* inst, AVStream* stream);
// 0 or 100..10000 ms, else VARNEK_ERR_CRASH_SAFE_INTERVAL (the value stays).
int32_t SetCrashSafe(EncoderInstance* inst, int32_t interval_ms);

}  // namespace varnek
