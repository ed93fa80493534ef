// The audio writer thread: it encodes the PCM FIFO (or copies the host's
// packets) into the container.
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

// Audio writer thread; reads both clocks and the flags without a lock. True
// while the audio clock leads the video clock by more than one second.
bool AudioWriterMustPace(const EncoderInstance* inst);

// Worker thread: encodes the PCM FIFO (or copies audio_queue) into the container.
void ThreadWriteAudio(EncoderInstance* inst);

}  // namespace varnek
