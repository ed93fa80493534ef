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

// The audio end mark, from the host audio thread or any host thread once the
// last push has returned. With suppression on, what the suppressor still
// holds goes into the FIFOs first (as a push would, back-pressure included);
// then audio_eos is set, which the writer polls. 1, or the failure of that
// last block (the mark is set all the same).
int32_t EndAudioInput(EncoderInstance* inst);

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
