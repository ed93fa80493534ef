#include <algorithm>
#include <cstdio>

#include "config/encoder_config.h"

namespace varnek {

EncoderConfig TrackConfig(const EncoderConfig& snapshot, int track) {
    EncoderConfig c = snapshot;
    if (track <= 0 || track >= VARNEK_AUDIO_TRACKS_MAX) return c;
    const AudioTrackConfig& t = snapshot.tracks[track];
    c.has_audio = t.kind == TrackKind::kNone ? 0 : 1;
    c.audio_copy = t.kind == TrackKind::kCopied ? 1 : 0;
    c.audio_org_stream = t.kind == TrackKind::kCopied ? t.org_stream : nullptr;
    c.src_channels = t.src_channels;
    c.src_sample_rate = t.src_sample_rate;
    c.src_sample_fmt = t.src_sample_fmt;
    c.channels = t.channels > 0 ? t.channels : std::min(t.src_channels, 8);
    if (t.sample_rate > 0) {
        c.sample_rate = t.sample_rate;
        c.sample_rate_from_host = 1;
    }
    if (t.kbps > 0) c.audio_bitrate = static_cast<int32_t>(std::min<int64_t>(int64_t{t.kbps} * 1000, INT32_MAX));
    c.ns_enabled = t.ns_level >= 0 ? 1 : 0;
    c.ns_level = std::max(t.ns_level, 0);
    std::snprintf(c.audio_title, sizeof c.audio_title, "%s", t.title);
    std::snprintf(c.audio_language, sizeof c.audio_language, "%s", t.language);
    return c;
}

}  // namespace varnek
