// Asynchronous video encoding (push mode 1).
#pragma once

#include "video/video_pipeline.h"

namespace varnek {

// Worker thread: takes pictures from picture_ring, converts and encodes them.
void ThreadEncodeVideo(VideoPipeline* vp);

}  // namespace varnek
