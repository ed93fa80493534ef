/*
 * Keeps the host's RealMedia parameter block, decides whether a start takes the RealMedia way, and
 * builds the output for it. A stored block is enough to choose the path; without one, the file
 * name and audio codec decide. The start hands the settings to a new component before Encode,
 * since the component refuses configuration after that. The caller receives a sink that owns the
 * component.
 */
#include "rmvb/rmvb_path.h"

#include <strings.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "base/result.h"
#include "rmvb/rmvb_encoder.h"
#include "rmvb/rmvb_sink.h"

namespace varnek {

namespace {

// A double outside the float range would be undefined behaviour to convert.
float ToFloat(double v) {
    // NaN fails both comparisons and stays NaN through the cast.
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return static_cast<float>(v);
}

}  // namespace

int32_t RmvbSetParam(AvBufferPtr<RmvbEncodeParam>* block, EncoderConfig* config, const RmvbEncodeParam& param) {
    // A block set earlier is overwritten in place, so its address stays the same. When the
    // allocation fails, config is left untouched.
    if (!*block) {
        block->reset(static_cast<RmvbEncodeParam*>(av_malloc(sizeof(RmvbEncodeParam))));
        if (!*block) return VARNEK_ERR_RMVB_PARAM_ALLOC;
    }
    RmvbEncodeParam* stored = block->get();
    memcpy(stored, &param, sizeof(RmvbEncodeParam));
    // The texts go to the component as C strings: keep them inside their 64
    // bytes whatever the host sent.
    stored->audiences[sizeof(param.audiences) - 1] = '\0';
    stored->picture_quality[sizeof(param.picture_quality) - 1] = '\0';
    config->fps = param.video_fps;
    return kOk;
}

bool RmvbPathTaken(const RmvbEncodeParam* block, const EncoderConfig& snapshot) {
    if (block) return true;
    // strnlen answers the full array size when there is no terminator, and the length test then
    // stops strcasecmp from reading past the array. "a.ra" has length 4, so the compare starts at
    // offset 1.
    const size_t len = strnlen(snapshot.output_path, sizeof(snapshot.output_path));
    return len >= 3 && len < sizeof(snapshot.output_path) && strcasecmp(snapshot.output_path + len - 3, ".ra") == 0 &&
           strncasecmp(snapshot.audio_codec, "cook", sizeof(snapshot.audio_codec)) == 0;
}

void RmvbAudioFormat(EncoderConfig* snapshot) {
    snapshot->sample_rate = 44100;
    snapshot->channels = 2;
    snapshot->sample_fmt = AV_SAMPLE_FMT_S16;
}

int32_t StartRmvbSink(const RmvbEncodeParam* block, const EncoderConfig& snapshot, VideoPipeline& video,
                      AudioPipeline& audio, std::unique_ptr<OutputSink>* sink) {
    sink->reset();
    std::unique_ptr<RmvbEncoder> component(NewRmvbEncoder());
    if (!component) return VARNEK_ERR_RMVB_COMPONENT_ALLOC;
    // This pointer stays good after the move below, because only the ownership passes to the sink.
    RmvbEncoder* enc = component.get();
    std::unique_ptr<OutputSink> made(new (std::nothrow) RmvbSink(std::move(component), video, audio));
    if (!made) return VARNEK_ERR_RMVB_COMPONENT_ALLOC;
    enc->SetOutputPath(snapshot.output_path);
    if (block) {
        enc->SetVideoSize(block->video_width, block->video_height);
        enc->SetVideoFps(ToFloat(block->video_fps));
        if (block->audiences[0]) enc->SetAudiences(block->audiences);
        if (block->picture_quality[0]) enc->SetPictureQuality(block->picture_quality);
    }
    enc->Encode(snapshot.has_audio, nullptr);
    *sink = std::move(made);
    return kOk;
}

}  // namespace varnek
