// Stream copy of audio tracks beside track 0: the twins of
// apiEncoderSetAudioOrgStream and apiEncoderPushAudioPacket with a track
// number. Track 0 is the export it twins.
#include "api/answer.h"
#include "api/handle_registry.h"
#include "config/setters.h"
#include "config/track_copy.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

// The configuring thread, before the start; the track's pipeline is made
// here, as apiEncoderAddAudioTrack makes an encoded track's.
int32_t apiEncoderSetAudioTrackOrgStream(VarnekHandle handle, int32_t track, AVStream* stream) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_TRACK_ORG_STREAM_HANDLE;
    if (track == 0) return SetAudioOrgStream(&FromHandle(handle)->config, stream);
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        if (track < 0 || track >= VARNEK_AUDIO_TRACKS_MAX) return VARNEK_ERR_AUDIO_TRACK;
        if (inst->start_attempted != 0) return VARNEK_ERR_SET_AFTER_START;
        const AudioTrackConfig before = inst->config.tracks[track];
        const int32_t r = SetAudioTrackOrgStream(&inst->config, track, stream);
        if (r != kOk) return r;
        try {
            inst->MakeTrack(track);
        } catch (...) {
            inst->config.tracks[track] = before;
            throw;
        }
        return kOk;
    });
}

// The track's own host thread; copied tracks are pushed side by side.
int32_t apiEncoderPushAudioTrackPacket(VarnekHandle handle, int32_t track, AVPacket* packet) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_AUDIO_TRACK_PACKET_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            AudioPipeline* ap = inst->Track(track);
            if (!ap) return VARNEK_ERR_AUDIO_TRACK;
            return OutsideTheStart(inst, VARNEK_ERR_AUDIO_PACKET_NOT_RUNNING, [&] { return ap->PushPacket(packet); });
        } catch (...) {
            return VARNEK_ERR_PACKET_NO_MEMORY;
        }
    });
}

}  // extern "C"
