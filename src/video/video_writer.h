// The video writer thread; it paces itself against the other streams
// through the output's stream table (output/stream_table.h).
#pragma once

#include "video/video_pipeline.h"

namespace varnek {

// Worker thread: drains video_queue into the container.
void ThreadWriteVideo(VideoState* vp);

}  // namespace varnek
