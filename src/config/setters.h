// Configuration setters behind the exports: they only store values into the
// setters' copy of the configuration; the exports wake whoever must see a
// change while an encoding runs. All of them run on the
// host's configuring thread and take no lock.
#pragma once

#include <cstdint>

#include "config/encoder_config.h"

namespace varnek {

// Text limits, terminator included.
constexpr size_t kOutputPathSize = sizeof(EncoderConfig::output_path);
constexpr size_t kCodecNameSize = sizeof(EncoderConfig::video_codec);
static_assert(sizeof(EncoderConfig::audio_codec) == kCodecNameSize, "codec name fields differ");

int32_t SetImageSize(EncoderConfig* cfg, int32_t width, int32_t height);
int32_t SetImageFormat(EncoderConfig* cfg, int32_t code);
int32_t SetOutputSize(EncoderConfig* cfg, int32_t width, int32_t height);
int32_t SetOutputPath(EncoderConfig* cfg, const char* path);
int32_t SetHeaderMetadata(EncoderConfig* cfg, const HeaderMetadata& metadata);
// A running encoding's pacing and back-pressure read the rate afresh: the
// caller wakes their waits.
int32_t SetFps(EncoderConfig* cfg, double fps);
// Once apiEncoderEncode has been called, instead of the setters: 1 for the
// stored value (nothing changes), VARNEK_ERR_BAD_FPS for a rate the start
// refuses, else VARNEK_ERR_SET_AFTER_START.
int32_t RateChangeAfterStart(const EncoderConfig& cfg, double fps);
int32_t PushModeChangeAfterStart(const EncoderConfig& cfg, int32_t mode);
int32_t SetVideoBitrate(EncoderConfig* cfg, int32_t kbps);
int32_t SetVideoProfile(EncoderConfig* cfg, const char* profile);
int32_t SetVideoCodec(EncoderConfig* cfg, const char* name);
int32_t SetGopSize(EncoderConfig* cfg, int32_t gop);
int32_t SetAspect(EncoderConfig* cfg, double aspect);
int32_t SetAudioSrcContext(EncoderConfig* cfg, int32_t channels, int32_t sample_rate, int32_t bits_per_sample);
int32_t SetAudioSrcContext2(EncoderConfig* cfg, int32_t channels, int32_t sample_rate, int32_t sample_fmt);
int32_t SetAudioBitrate(EncoderConfig* cfg, int32_t kbps);
int32_t SetAudioEncodeContext(EncoderConfig* cfg, int32_t channels, int32_t sample_rate);
int32_t SetAudioCodec(EncoderConfig* cfg, const char* name);
int32_t EnableNs(EncoderConfig* cfg);
int32_t SetNsLevel(EncoderConfig* cfg, int32_t level);
int32_t SetMp3VbrQuality(EncoderConfig* cfg, int32_t quality);
int32_t SetVideoPktPushMode(EncoderConfig* cfg, int32_t mode);
int32_t EnableHw(EncoderConfig* cfg);
int32_t SetAudioOrgStream(EncoderConfig* cfg, AVStream* stream);
int32_t SetVideoOrgStream(EncoderConfig* cfg, AVStream* stream);
// 0 or 100..10000 ms, else VARNEK_ERR_CRASH_SAFE_INTERVAL (the value stays).
int32_t SetCrashSafe(EncoderConfig* cfg, int32_t interval_ms);
// A stream's title and language: either may be null (none). Titles are
// UTF-8 of at most 255 bytes, languages three letters a-z.
int32_t SetStreamInfo(EncoderConfig* cfg, AVMediaType type, const char* title_utf8, const char* language);
// The same for audio track `track` (1..7: its entry of the track table;
// anything else: track 0).
int32_t SetStreamInfo(EncoderConfig* cfg, AVMediaType type, int track, const char* title_utf8, const char* language);

// Audio tracks 1..7 (the caller checks the start has not come). AddAudioTrack
// takes the first free number; the others need a track it added
// (VARNEK_ERR_AUDIO_TRACK), not a copied one (VARNEK_ERR_AUDIO_TRACK_COPIED).
int32_t AddAudioTrack(EncoderConfig* cfg, int32_t channels, int32_t sample_rate, int32_t sample_fmt, int32_t* track);
int32_t SetAudioTrackEncode(EncoderConfig* cfg, int32_t track, int32_t channels, int32_t sample_rate, int32_t kbps);
int32_t SetAudioTrackNs(EncoderConfig* cfg, int32_t track, int32_t level);
// `track` is 1..7 and was added.
bool AudioTrackAdded(const EncoderConfig& cfg, int32_t track);

}  // namespace varnek
