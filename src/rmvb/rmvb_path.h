// The RealMedia path of the exports: while `rmvb` is set the instance hands
// its pictures and control calls to the component instead of FFmpeg.
#pragma once

#include <cstdint>

#include "instance/encoder_instance.h"
#include "varnek/varnek.h"

namespace varnek {

// Stores (or replaces in place) the parameter block and takes its frame rate.
int32_t RmvbSetParam(EncoderInstance* inst, const RmvbEncodeParam& param);

// Whether apiEncoderEncode goes the RealMedia way: a parameter block is set,
// or the path ends in ".ra" with the "cook" audio codec (case ignored).
bool RmvbPathTaken(const EncoderInstance* inst);

// The RealMedia branch of apiEncoderEncode, once `running` is set: prepares
// the resampler when audio is configured, creates, configures and starts the
// component. 1, or the failure value of the resampler or of the creation.
int32_t RmvbStartEncode(EncoderInstance* inst);

// Host threads (apiEncoderStop, the trailers, apiEncodeIsDone); each
// requires `rmvb` and returns what the export returns. The video trailer
// also sets video_eos.
int32_t RmvbStop(EncoderInstance* inst);
int32_t RmvbVideoTrailer(EncoderInstance* inst);
int32_t RmvbAudioTrailer(EncoderInstance* inst);
int32_t RmvbIsDone(EncoderInstance* inst);

// Close: destroys the component (it finishes its work first) and releases
// the parameter block, whichever of them exists.
void RmvbRelease(EncoderInstance* inst);

}  // namespace varnek
