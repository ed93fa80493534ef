// The audio writer thread: it encodes the PCM FIFO (or copies the host's
// packets) into the container.
#pragma once

#include "audio/audio_pipeline.h"

namespace varnek {

// Worker thread: encodes the PCM FIFO (or copies audio_queue) into the container.
void ThreadWriteAudio(AudioState* ap);

}  // namespace varnek
