// Asynchronous video encoding (push mode 1).
#pragma once

#include "instance/encoder_instance.h"

namespace varnek {

// Worker thread: takes pictures from frame_ring, converts and encodes them.
void ThreadEncodeVideo(EncoderInstance* inst);

}  // namespace varnek
