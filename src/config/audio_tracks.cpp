/*
 * Manages the audio tracks beside track 0 inside an EncoderConfig. AddAudioTrack claims a free
 * entry, and the setters then refine it by the number it returned, checking every value before
 * they write. TrackConfig later merges an entry with the snapshot, so that a track's pipeline can
 * read an ordinary configuration and need not know which track it serves.
 */
#include <algorithm>
#include <cstdio>

#include "base/result.h"
#include "config/encoder_config.h"
#include "config/setters.h"

namespace varnek {

namespace {

constexpr int32_t kMaxKbps = 10000;

}  // namespace

// Track 0 is refused on purpose: its settings live in the main fields and its entry stays kNone.
// The range test must come first, as it guards the array access.
bool AudioTrackAdded(const EncoderConfig& cfg, int32_t track) {
    return track > 0 && track < VARNEK_AUDIO_TRACKS_MAX && cfg.tracks[track].kind != TrackKind::kNone;
}

int32_t AddAudioTrack(EncoderConfig* cfg, int32_t channels, int32_t sample_rate, int32_t sample_fmt, int32_t* track) {
    if (!track) return VARNEK_ERR_AUDIO_TRACK_OUT_NULL;  // the export says so before it
    const auto fmt = static_cast<AVSampleFormat>(sample_fmt);
    // One buffer carries one plane, so planar PCM is mono only.
    if (channels < 1 || channels > kMaxSourceChannels || sample_rate < kMinSourceRate || sample_rate > kMaxSourceRate ||
        sample_fmt < 0 || sample_fmt >= AV_SAMPLE_FMT_NB || (av_sample_fmt_is_planar(fmt) && channels > 1))
        return VARNEK_ERR_AUDIO_TRACK_FORMAT;
    for (int k = 1; k < VARNEK_AUDIO_TRACKS_MAX; ++k) {
        AudioTrackConfig& t = cfg->tracks[k];
        if (t.kind != TrackKind::kNone) continue;
        // Starts from the defaults, which also wipes a title or language that SetStreamInfo wrote
        // to this number before the track was added.
        t = AudioTrackConfig{};
        t.kind = TrackKind::kEncoded;
        t.src_channels = channels;
        t.src_sample_rate = sample_rate;
        t.src_sample_fmt = sample_fmt;
        *track = k;
        return kOk;
    }
    return VARNEK_ERR_AUDIO_TRACKS_FULL;
}

int32_t SetAudioTrackEncode(EncoderConfig* cfg, int32_t track, int32_t channels, int32_t sample_rate, int32_t kbps) {
    if (!AudioTrackAdded(*cfg, track)) return VARNEK_ERR_AUDIO_TRACK;
    // A copied track's packets reach the file as they came; kept, the
    // setting would be a success that never applies.
    if (cfg->tracks[track].kind == TrackKind::kCopied) return VARNEK_ERR_AUDIO_TRACK_COPIED;
    // Zero passes in each field because it means the default. A rate of 0 is accepted, for
    // instance, while 500 is below the minimum and refused.
    if (channels < 0 || channels > kMaxSourceChannels || (sample_rate != 0 && (sample_rate < kMinSourceRate || sample_rate > kMaxSourceRate)) ||
        kbps < 0 || kbps > kMaxKbps)
        return VARNEK_ERR_AUDIO_TRACK_FORMAT;
    AudioTrackConfig& t = cfg->tracks[track];
    t.channels = channels;
    t.sample_rate = sample_rate;
    t.kbps = kbps;
    return kOk;
}

int32_t SetAudioTrackNs(EncoderConfig* cfg, int32_t track, int32_t level) {
    if (!AudioTrackAdded(*cfg, track)) return VARNEK_ERR_AUDIO_TRACK;
    if (cfg->tracks[track].kind == TrackKind::kCopied) return VARNEK_ERR_AUDIO_TRACK_COPIED;
    if (level < -1 || level > 3) return VARNEK_ERR_AUDIO_TRACK_NS_LEVEL;
    // Said here rather than on every push.
    const int channels = cfg->tracks[track].src_channels;
    // Only switching suppression on needs a valid channel count; -1 switches it off regardless.
    if (level >= 0 && (channels < 1 || channels > kMaxSourceChannels)) return VARNEK_ERR_NS_IN_CHANNELS;
    cfg->tracks[track].ns_level = level;
    return kOk;
}

EncoderConfig TrackConfig(const EncoderConfig& snapshot, int track) {
    EncoderConfig c = snapshot;
    // Track 0 and numbers out of range get the snapshot unchanged.
    if (track <= 0 || track >= VARNEK_AUDIO_TRACKS_MAX) return c;
    const AudioTrackConfig& t = snapshot.tracks[track];
    c.has_audio = t.kind == TrackKind::kNone ? 0 : 1;
    c.audio_copy = t.kind == TrackKind::kCopied ? 1 : 0;
    c.audio_org_stream = t.kind == TrackKind::kCopied ? t.org_stream : nullptr;
    c.src_channels = t.src_channels;
    c.src_sample_rate = t.src_sample_rate;
    c.src_sample_fmt = t.src_sample_fmt;
    // An unset count follows the source, not track 0: a mono source gives 1 even when track 0
    // encodes 2.
    c.channels = t.channels > 0 ? t.channels : std::min(t.src_channels, 8);
    if (t.sample_rate > 0) {
        c.sample_rate = t.sample_rate;
        c.sample_rate_from_host = 1;
    }
    // 192 kbps becomes 192000; the product is taken in 64 bits so that the limit applies before
    // narrowing. Zero keeps track 0's bit rate.
    if (t.kbps > 0) c.audio_bitrate = static_cast<int32_t>(std::min<int64_t>(int64_t{t.kbps} * 1000, INT32_MAX));
    // Level -1 becomes disabled with level 0, and level 2 becomes enabled with level 2.
    c.ns_enabled = t.ns_level >= 0 ? 1 : 0;
    c.ns_level = std::max(t.ns_level, 0);
    // Copied even when empty, so an untitled track does not inherit track 0's title.
    std::snprintf(c.audio_title, sizeof c.audio_title, "%s", t.title);
    std::snprintf(c.audio_language, sizeof c.audio_language, "%s", t.language);
    return c;
}

}  // namespace varnek
