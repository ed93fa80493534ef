// PCM intake: conversion to the encoder's format, back-pressure and the
// append to the PCM FIFOs that the audio writer drains.
#pragma once

#include <cstddef>
#include <cstdint>

#include "instance/encoder_instance.h"

namespace varnek {

// Host audio thread (one at a time). Takes the audio queue's mutex only for
// the FIFO work; sleeps without it while AudioPushMustWait holds, unless the
// audio writer itself waits for the video clock.
int32_t PushAudio(EncoderInstance* inst, const AudioBufferDesc* pcm);

// Host audio thread and the audio writer; reads the video side's counts
// without a lock. True while a push that sees `fill` bytes in audio_fifo has
// to wait for the writer.
bool AudioPushMustWait(const EncoderInstance* inst, int64_t fill);

// Room for `bytes` more in `fifo`, grown as needed (never shrunk). Growing
// happens before writing, so a failed growth writes nothing.
bool FifoMakeRoom(AVFifo* fifo, size_t bytes);

// Any thread; takes the audio queue's mutex. Bytes waiting in audio_fifo.
int64_t AudioFifoLevel(EncoderInstance* inst);

}  // namespace varnek
