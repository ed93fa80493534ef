// Pacing of the video writer against the audio clock.
#pragma once

#include <functional>

#include "video/video_pipeline.h"

namespace varnek {

constexpr int64_t kWriterLeadUs = 1000000;

// Waits while the video clock leads the audio clock by more than one second;
// each wait lasts until the run changes after `seen` (a clock set, a mark,
// a stop), through `wait` when given (tests), else on the output's signal.
// false when stop was seen: the writer then finishes at once. Video writer
// thread; clocks and flags are atomics.
using PaceWait = std::function<void(uint64_t seen)>;
bool PaceVideoWriter(VideoPipeline* vp, const PaceWait& wait = {});

// Worker thread: drains video_queue into the container.
void ThreadWriteVideo(VideoPipeline* vp);

}  // namespace varnek
