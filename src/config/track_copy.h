// Audio tracks copied from a host's source streams: the setting of a track's
// source, and the rule that a file's audio tracks are all copied or all
// encoded.
#pragma once

#include <cstdint>

#include "config/encoder_config.h"

namespace varnek {

// Tracks 1..7, before the start (the caller checks): the track becomes a
// stream copy of `stream` (not owned; null is refused at the start, as for
// track 0). VARNEK_ERR_AUDIO_TRACK for a number outside 1..7,
// VARNEK_ERR_AUDIO_TRACK_ENCODED for a track apiEncoderAddAudioTrack added.
int32_t SetAudioTrackOrgStream(EncoderConfig* cfg, int32_t track, AVStream* stream);

// The start: 1 when the tracks are all copies or all encoded; otherwise
// VARNEK_ERR_AUDIO_TRACKS_MIXED with the first track that breaks the rule in
// *track (track 0's audio is a copy when its codec is "copy").
int32_t CheckTrackKinds(const EncoderConfig& cfg, int* track);

}  // namespace varnek
