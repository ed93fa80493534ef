// Noise suppression of pushed PCM: each host block is down-mixed to mono at
// the suppressor's 32000 Hz, cleaned in 10 ms frames by the WebRTC noise
// suppressor and converted back to the host's layout, format and rate.
#pragma once

#include <cstdint>

#include "varnek/varnek.h"

namespace varnek {

struct EncoderInstance;
// The WebRTC library's suppressor instance (opaque).
struct NsHandle;

// One suppressor frame: 10 ms at 32000 Hz, mono 16-bit.
constexpr int kNsFrameSamples = 320;

// Host audio thread, inside apiEncoderPushAudio (one host audio thread at a
// time); no lock. Runs the host's block through the suppressor. The host's
// buffer and descriptor are only read. On success `cleaned` holds the cleaned
// audio to queue in place of the host's block: whole sample frames in the
// host's format, never more bytes than the host's block, in a buffer of the
// stage's own that stays valid until the next call. Partial frames and output
// not yet handed on wait in the stage's FIFOs for the next call. Without
// suppression switched on, `cleaned` is the host's block.
int32_t DeNoiseBlock(EncoderInstance* inst, const AudioBufferDesc* host, AudioBufferDesc* cleaned);

// Host audio thread, as DeNoiseBlock. Cleans one frame of kNsFrameSamples
// samples in place and appends it, converted back to the host's format, to
// ns_fifo_out. 1, or a failure value; the frame then adds nothing.
int32_t DeNoise(EncoderInstance* inst, int16_t* frame);

// Host audio thread, once the host's last push has returned; no lock. The
// end of the host's audio: the rest of the suppressor's input (a partial
// frame completed with silence, what both resamplers hold back) is cleaned,
// and `tail` receives exactly the sample frames pushed into the stage but not
// yet handed on, in the host's format, in the stage's buffer (as `cleaned`
// of DeNoiseBlock). Empty when suppression is off or nothing is owed.
int32_t FlushNoiseSuppression(EncoderInstance* inst, AudioBufferDesc* tail);

void NsHandleFree(NsHandle* handle);

// Close: releases the suppressor, both resamplers, the buffers and the FIFOs
// of the noise suppression, each only if present.
void ReleaseNoiseSuppression(EncoderInstance* inst);

}  // namespace varnek
