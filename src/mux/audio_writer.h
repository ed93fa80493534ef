// Audio writer internals that its tests reach.
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

// Audio writer thread; reads both clocks and the flags without a lock. True
// while the audio clock leads the video clock by more than one second.
bool AudioWriterMustPace(const EncoderInstance* inst);

}  // namespace varnek
