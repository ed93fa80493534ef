#include "config/track_copy.h"

#include "base/result.h"

namespace varnek {

int32_t SetAudioTrackOrgStream(EncoderConfig* cfg, int32_t track, AVStream* stream) {
    if (track <= 0 || track >= VARNEK_AUDIO_TRACKS_MAX) return VARNEK_ERR_AUDIO_TRACK;
    AudioTrackConfig& t = cfg->tracks[track];
    if (t.kind == TrackKind::kEncoded) return VARNEK_ERR_AUDIO_TRACK_ENCODED;
    // A second call replaces the source and keeps the title and language.
    if (t.kind == TrackKind::kNone) t = AudioTrackConfig{};
    t.kind = TrackKind::kCopied;
    t.org_stream = stream;
    return kOk;
}

int32_t CheckTrackKinds(const EncoderConfig& cfg, int* track) {
    // Encoded tracks take track 0's codec and rate, which a copied track 0
    // does not have; copied packets beside an encoded track 0 would keep
    // their source's clock, not the recording's.
    const TrackKind want = cfg.audio_copy == 1 ? TrackKind::kCopied : TrackKind::kEncoded;
    for (int k = 1; k < VARNEK_AUDIO_TRACKS_MAX; ++k) {
        const TrackKind kind = cfg.tracks[k].kind;
        if (kind != TrackKind::kNone && kind != want) {
            *track = k;
            return VARNEK_ERR_AUDIO_TRACKS_MIXED;
        }
    }
    return kOk;
}

}  // namespace varnek
