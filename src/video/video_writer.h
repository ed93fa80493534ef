// Pacing of the video writer against the audio clock.
#pragma once

#include <functional>

#include "video/video_pipeline.h"

namespace varnek {

constexpr int64_t kWriterLeadUs = 1000000;

// Waits in 20 ms steps (through sleep_ms) while the video clock leads the
// audio clock by more than one second. false when stop was seen: the writer
// then finishes at once. Video writer thread; clocks and flags are atomics.
bool PaceVideoWriter(VideoPipeline* vp, const std::function<void(int)>& sleep_ms);

// Worker thread: drains video_queue into the container.
void ThreadWriteVideo(VideoPipeline* vp);

}  // namespace varnek
