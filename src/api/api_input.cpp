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
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        // The answer for when OutsideTheStart does not run the push. It is chosen by the argument,
        // so a null picture is reported as null and not as an encoding that is not running.
        const int32_t before_start = picture ? VARNEK_ERR_VIDEO_NOT_RUNNING : VARNEK_ERR_PICTURE_NULL;
        // Sink() is called inside the inner lambda, so it is not asked for until OutsideTheStart
        // lets the push run.
        return OutsideTheStart(inst, before_start, [&] { return inst->Sink().PushPicture(picture, microtime); });
    });
}

int32_t apiEncoderPushAudio(VarnekHandle handle, const AudioBufferDesc* pcm) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_AUDIO_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            const int32_t before_start = pcm ? VARNEK_ERR_AUDIO_NOT_RUNNING : VARNEK_ERR_PCM_NULL;
            return OutsideTheStart(inst, before_start, [&] { return inst->Sink().PushPcm(pcm); });
        } catch (...) {
            // This inner catch comes before those in Answered, so running out of memory also
            // answers VARNEK_ERR_PCM_FIFO_GROW here and not VARNEK_ERR_OUT_OF_MEMORY.
            return VARNEK_ERR_PCM_FIFO_GROW;
        }
    });
}

int32_t apiEncoderPushVideoPacket(VarnekHandle handle, AVPacket* packet) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_VIDEO_PACKET_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            const int32_t before_start = packet ? VARNEK_ERR_PACKET_NOT_RUNNING : VARNEK_ERR_PACKET_NULL;
            // Packets go to the video pipeline itself, not through Sink() as pictures do.
            return OutsideTheStart(inst, before_start, [&] { return inst->video->PushPacket(packet); });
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
            // The early answer does not look at packet: a null one gets the same code as a real
            // one until PushPacket can run.
            return OutsideTheStart(inst, VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING,
                                   [&] { return inst->audio->PushPacket(packet); });
        } catch (...) {
            return VARNEK_ERR_PACKET_NO_MEMORY;
        }
    });
}

}  // extern "C"
