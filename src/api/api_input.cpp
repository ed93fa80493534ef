// Exports through which pictures, PCM and demuxed packets enter.
#include "api/answer.h"
#include "api/handle_registry.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

int32_t apiEncoderPushVideo(VarnekHandle handle, const VideoFrameDesc* picture, int64_t microtime) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_VIDEO_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) { return inst->Sink().PushPicture(picture, microtime); });
}

int32_t apiEncoderPushAudio(VarnekHandle handle, const AudioBufferDesc* pcm) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_AUDIO_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return inst->Sink().PushPcm(pcm);
        } catch (...) {
            return VARNEK_ERR_PCM_FIFO_GROW;
        }
    });
}

int32_t apiEncoderPushVideoPacket(VarnekHandle handle, AVPacket* packet) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_VIDEO_PACKET_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return inst->video->PushPacket(packet);
        } catch (...) {
            return VARNEK_ERR_PACKET_NO_MEMORY;
        }
    });
}

int32_t apiEncoderPushAudioPacket(VarnekHandle handle, AVPacket* packet) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_AUDIO_PACKET_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return inst->audio->PushPacket(packet);
        } catch (...) {
            return VARNEK_ERR_PACKET_NO_MEMORY;
        }
    });
}

}  // extern "C"
