// PCM intake: conversion to the encoder's format, back-pressure and the
// append to the PCM FIFOs that the audio writer drains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/audio_pipeline.h"
#include "audio/pcm_fifo.h"

namespace varnek {

// Host audio thread (one at a time). Takes the PCM FIFO's lock only for the
// FIFO work; sleeps without it.
int32_t PushAudio(AudioPipeline* ap, const AudioBufferDesc* pcm);

// Host audio thread and the audio writer; reads the video side's counts
// without a lock. True while a push that sees `fill` bytes in the PCM FIFO has
// to wait for the writer.
bool AudioPushMustWait(const AudioPipeline* ap, int64_t fill);

// Any thread; takes the PCM FIFO's lock. Bytes waiting in its first plane.
int64_t AudioFifoLevel(AudioPipeline* ap);

}  // namespace varnek
