// The RealMedia path: its parameter block, the start's choice of it, and
// its start once the audio side is prepared.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_pipeline.h"
#include "base/ffmpeg.h"
#include "config/encoder_config.h"
#include "instance/output_sink.h"
#include "varnek/varnek.h"
#include "video/video_pipeline.h"

namespace varnek {

// Stores (or replaces in place) the parameter block and takes its frame
// rate into config. Host's configuring thread.
int32_t RmvbSetParam(AvBufferPtr<RmvbEncodeParam>* block, EncoderConfig* config, const RmvbEncodeParam& param);

// Whether apiEncoderEncode goes the RealMedia way: a parameter block is set,
// or the path ends in ".ra" with the "cook" audio codec (case ignored).
bool RmvbPathTaken(const RmvbEncodeParam* block, const EncoderConfig& snapshot);

// The PCM format the resampler is prepared for on this path.
void RmvbAudioFormat(EncoderConfig* snapshot);

// Host thread, inside the encode start once `running` is set and the
// resampler is prepared (when audio is configured): creates, configures and
// starts the component, and the output that feeds it. 1, or the failure
// value of the creation (*sink is then null).
int32_t StartRmvbSink(const RmvbEncodeParam* block, const EncoderConfig& snapshot, VideoPipeline& video,
                      AudioPipeline& audio, std::unique_ptr<OutputSink>* sink);

}  // namespace varnek
