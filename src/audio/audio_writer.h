// The audio writer thread: it encodes the PCM FIFO (or copies the host's
// packets) into the container.
#pragma once

#include "audio/audio_pipeline.h"

namespace varnek {

// Audio writer thread; reads both clocks and the flags without a lock. True
// while the audio clock leads the video clock by more than one second.
bool AudioWriterMustPace(const AudioPipeline* ap);

// Worker thread: encodes the PCM FIFO (or copies audio_queue) into the container.
void ThreadWriteAudio(AudioPipeline* ap);

}  // namespace varnek
