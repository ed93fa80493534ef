#include "rmvb/rmvb_path.h"

#include <strings.h>

#include <cstring>

#include "instance/result.h"
#include "rmvb/rmvb_encoder.h"

namespace varnek {

int32_t RmvbSetParam(EncoderInstance* inst, const RmvbEncodeParam& param) {
    if (!inst->rmvb_param) {
        inst->rmvb_param = static_cast<RmvbEncodeParam*>(av_malloc(sizeof(RmvbEncodeParam)));
        if (!inst->rmvb_param) return Fail(3210, kNoMemory);
    }
    memcpy(inst->rmvb_param, &param, sizeof(RmvbEncodeParam));
    // The texts go to the component as C strings: keep them inside their 64
    // bytes whatever the host sent.
    inst->rmvb_param->audiences[sizeof(param.audiences) - 1] = '\0';
    inst->rmvb_param->picture_quality[sizeof(param.picture_quality) - 1] = '\0';
    inst->fps = param.video_fps;
    return kOk;
}

bool RmvbPathTaken(const EncoderInstance* inst) {
    if (inst->rmvb_param) return true;
    const size_t len = strnlen(inst->output_path, sizeof(inst->output_path));
    return len >= 3 && len < sizeof(inst->output_path) && strcasecmp(inst->output_path + len - 3, ".ra") == 0 &&
           strncasecmp(inst->audio_codec, "cook", sizeof(inst->audio_codec)) == 0;
}

// Host video thread; frames_pushed is written only here in this mode.
int32_t RmvbPushVideo(EncoderInstance* inst, const VideoFrameDesc* picture, int64_t copies) {
    int32_t result = kOk;
    for (int64_t i = 0; i < copies && !inst->stop; ++i) {
        result = inst->rmvb->PushVideoRGBData(static_cast<uint32_t>(picture->width),
                                              static_cast<uint32_t>(picture->height),
                                              static_cast<uint32_t>(picture->stride), picture->data);
        inst->frames_pushed.store(inst->frames_pushed.load() + 1);
        // Later copies would fail the same way; the failure is what the host sees.
        if (result != kOk) break;
    }
    return result;
}

// Host threads; the component takes its own lock.
int32_t RmvbStop(EncoderInstance* inst) {
    inst->rmvb->Stop();
    return kOk;
}

// Host threads; the component takes its own lock.
int32_t RmvbVideoTrailer(EncoderInstance* inst) {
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
    delete inst->rmvb;
    inst->rmvb = nullptr;
}

}  // namespace varnek
