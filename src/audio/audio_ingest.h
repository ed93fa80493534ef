// PCM intake: conversion to the encoder's format, back-pressure and the
// append to the PCM FIFOs that the audio writer drains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/audio_pipeline.h"
#include "audio/pcm_fifo.h"

namespace varnek {

// Host audio thread (one at a time). Takes the PCM FIFO's lock only for the
// FIFO work; sleeps without it while AudioPushMustWait holds, unless the
// audio writer itself waits for the video clock.
int32_t PushAudio(AudioState* ap, const AudioBufferDesc* pcm);

// The audio end mark, from the host audio thread or any host thread once the
// last push has returned. With suppression on, what the suppressor still
// holds goes into the PCM FIFO first (as a push would, back-pressure
// included), then what the resampler holds back (no wait: it is short);
// then run.eos is set, which the writer polls. 1, or the failure of those
// last blocks (the mark is set all the same).
int32_t EndAudioInput(AudioState* ap);

// Any host thread, before the end mark: the track is PCM-encoded, not
// marked ended yet, and can take PCM.
bool AudioTakesPcm(const AudioState* ap);
// Host thread, at the end mark of a recording of nothing: 10 ms of silence
// into the PCM FIFO, behind the pushes, as the writer reads it. 1 or the
// FIFO's failure value.
int32_t QueueAudioSilence(AudioState* ap);

// Host audio thread and the audio writer; reads the video side's counts
// without a lock. True while a push that sees `fill` bytes in the PCM FIFO has
// to wait for the writer.
bool AudioPushMustWait(const AudioState* ap, int64_t fill);

// Any thread; takes the PCM FIFO's lock. Bytes waiting in its first plane.
int64_t AudioFifoLevel(AudioState* ap);
// Any thread: milliseconds of encoder PCM in `bytes` of the first plane.
int64_t PcmFifoMs(const AudioState* ap, int64_t bytes);

}  // namespace varnek
