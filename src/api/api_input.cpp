// Exports through which pictures, PCM and demuxed packets enter.
#include "api/answer.h"
#include "audio/audio_ingest.h"
#include "audio/audio_packet_input.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"
#include "video/packet_input.h"
#include "video/video_ingest.h"

using namespace varnek;

extern "C" {

int32_t apiEncoderPushVideo(VarnekHandle handle, const VideoFrameDesc* picture, int64_t microtime) {
    if (!handle) return Fail(2361, kInvalid);
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return PushVideo(inst->video.get(), picture, microtime);
        } catch (...) {
            return Fail(2363, kFailed);
        }
    });
}

int32_t apiEncoderPushAudio(VarnekHandle handle, const AudioBufferDesc* pcm) {
    if (!handle) return Fail(2626, kAudioInvalid);
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return PushAudio(inst->audio.get(), pcm);
        } catch (...) {
            return Fail(2836, kNoMemory);
        }
    });
}

int32_t apiEncoderPushVideoPacket(VarnekHandle handle, AVPacket* packet) {
    if (!handle) return Fail(3048, kAudioInvalid);
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return PushVideoPacket(inst->video.get(), packet);
        } catch (...) {
            return VARNEK_ERR_PACKET_NO_MEMORY;
        }
    });
}

int32_t apiEncoderPushAudioPacket(VarnekHandle handle, AVPacket* packet) {
    if (!handle) return Fail(3023, kInvalid);
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            return PushAudioPacket(inst->audio.get(), packet);
        } catch (...) {
            return VARNEK_ERR_PACKET_NO_MEMORY;
        }
    });
}

}  // extern "C"
