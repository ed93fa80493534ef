// Asynchronous video encoding (push mode 1).
#pragma once

#include "video/video_pipeline.h"

namespace varnek {

// Worker thread: takes pictures from picture_ring, converts and encodes them.
void ThreadEncodeVideo(VideoState* vp);

// Encode thread: a frame over the picture desc in slot, taken from
// picture_ring, packed in the output's format and size (converted on the
// way in, or pushed so), for the encoder to read in place. The frame then owns
// the slot (slot is left empty) and a share of the ring: the slot goes back
// when the frame's last reference goes, on whichever thread, even after the
// close has let go of the ring. Null, slot kept, with a failure value in
// *result when desc is not of the output's size and layout.
FramePtr LendToEncoder(VideoState* vp, PictureRing::Picture* slot, const VideoFrameDesc& desc, int32_t* result);

}  // namespace varnek
