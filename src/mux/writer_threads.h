// The two writer threads: they drain their input into the container.
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

// Worker thread: drains video_queue into the container.
void ThreadWriteVideo(EncoderInstance* inst);
// Worker thread: encodes the PCM FIFOs (or copies audio_queue) into the container.
void ThreadWriteAudio(EncoderInstance* inst);

}  // namespace varnek
