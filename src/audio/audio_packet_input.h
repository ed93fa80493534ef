// Audio stream copy: packets the host demuxed itself go into the output unchanged.
#pragma once

#include <cstdint>

#include "audio/audio_pipeline.h"

namespace varnek {

// Host audio thread; reads the run flags without a lock. When queued, a
// ref-counted payload's reference passes to the library (the host's record is
// left blank) and a borrowed payload is copied; otherwise nothing is touched.
int32_t PushAudioPacket(AudioState* ap, AVPacket* packet);

}  // namespace varnek
