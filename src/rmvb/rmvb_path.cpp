#include "rmvb/rmvb_path.h"

#include <strings.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/result.h"
#include "rmvb/rmvb_encoder.h"
#include "setup/setup.h"

namespace varnek {

namespace {

// A double outside the float range would be undefined behaviour to convert.
float ToFloat(double v) {
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return static_cast<float>(v);
}

}  // namespace

int32_t RmvbSetParam(EncoderInstance* inst, const RmvbEncodeParam& param) {
    if (!inst->rmvb_param) {
        inst->rmvb_param = static_cast<RmvbEncodeParam*>(av_malloc(sizeof(RmvbEncodeParam)));
        if (!inst->rmvb_param) return VARNEK_ERR_RMVB_PARAM_ALLOC;
    }
    memcpy(inst->rmvb_param, &param, sizeof(RmvbEncodeParam));
    // The texts go to the component as C strings: keep them inside their 64
    // bytes whatever the host sent.
    inst->rmvb_param->audiences[sizeof(param.audiences) - 1] = '\0';
    inst->rmvb_param->picture_quality[sizeof(param.picture_quality) - 1] = '\0';
    inst->config.fps = param.video_fps;
    return kOk;
}

bool RmvbPathTaken(const EncoderInstance* inst) {
    if (inst->rmvb_param) return true;
    const size_t len = strnlen(inst->snapshot.output_path, sizeof(inst->snapshot.output_path));
    return len >= 3 && len < sizeof(inst->snapshot.output_path) &&
           strcasecmp(inst->snapshot.output_path + len - 3, ".ra") == 0 &&
           strncasecmp(inst->snapshot.audio_codec, "cook", sizeof(inst->snapshot.audio_codec)) == 0;
}

int32_t RmvbStartEncode(EncoderInstance* inst) {
    if (inst->snapshot.has_audio) {
        const int32_t source = CheckAudioSource(inst);
        if (source != kOk) return source;
        inst->snapshot.sample_rate = 44100;
        inst->snapshot.channels = 2;
        inst->snapshot.sample_fmt = AV_SAMPLE_FMT_S16;
        const int32_t r = SetupResampler(inst);
        if (r < 0) return r;
    }
    RmvbEncoder* enc = NewRmvbEncoder();
    if (!enc) return VARNEK_ERR_RMVB_COMPONENT_ALLOC;
    inst->rmvb = enc;
    inst->video->rmvb = enc;
    enc->SetOutputPath(inst->snapshot.output_path);
    if (const RmvbEncodeParam* p = inst->rmvb_param) {
        enc->SetVideoSize(p->video_width, p->video_height);
        enc->SetVideoFps(ToFloat(p->video_fps));
        if (p->audiences[0]) enc->SetAudiences(p->audiences);
        if (p->picture_quality[0]) enc->SetPictureQuality(p->picture_quality);
    }
    enc->Encode(inst->snapshot.has_audio, nullptr);
    return kOk;
}

// Host threads; the component takes its own lock.
int32_t RmvbStop(EncoderInstance* inst) {
    inst->rmvb->Stop();
    return kOk;
}

// Host threads; the component takes its own lock.
int32_t RmvbVideoTrailer(EncoderInstance* inst) {
    inst->video->run.eos = 1;
    inst->rmvb->FlushVideo();
    return kOk;
}

// Host threads; the component takes its own lock.
int32_t RmvbAudioTrailer(EncoderInstance* inst) {
    inst->rmvb->FlushAudio();
    return kOk;
}

// Host threads; the component takes its own lock.
int32_t RmvbIsDone(EncoderInstance* inst) { return inst->rmvb->DetectEncodeDone(); }

void RmvbRelease(EncoderInstance* inst) {
    av_freep(&inst->rmvb_param);
    inst->video->rmvb = nullptr;
    delete inst->rmvb;
    inst->rmvb = nullptr;
}

}  // namespace varnek
