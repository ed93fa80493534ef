// Exports of the audio tracks beside track 0: adding and configuring them
// before the start, their PCM while the encoding runs.
#include "api/answer.h"
#include "api/handle_registry.h"
#include "config/setters.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

namespace {

// The configuring thread, before the start: the start copies the table once.
template <class Set>
int32_t BeforeStart(VarnekHandle handle, const char* where, Set&& set) {
    return Answered(handle, where, [&](EncoderInstance* inst) {
        if (inst->start_attempted != 0) return VARNEK_ERR_SET_AFTER_START;
        return set(inst);
    });
}

}  // namespace

extern "C" {

int32_t apiEncoderAddAudioTrack(VarnekHandle handle, int32_t channels, int32_t sample_rate, int32_t sample_fmt,
                                int32_t* track) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_ADD_AUDIO_TRACK_HANDLE;
    return BeforeStart(handle, __func__, [&](EncoderInstance* inst) {
        if (!track) return VARNEK_ERR_AUDIO_TRACK_OUT_NULL;
        int32_t added = 0;
        const int32_t r = AddAudioTrack(&inst->config, channels, sample_rate, sample_fmt, &added);
        if (r != kOk) return r;
        try {
            inst->MakeTrack(added);
        } catch (...) {
            inst->config.tracks[added] = AudioTrackConfig{};
            throw;
        }
        *track = added;
        return kOk;
    });
}

int32_t apiEncoderSetAudioTrackEncodeContext(VarnekHandle handle, int32_t track, int32_t channels, int32_t sample_rate,
                                             int32_t kbps) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_TRACK_ENCODE_HANDLE;
    return BeforeStart(handle, __func__, [&](EncoderInstance* inst) {
        return SetAudioTrackEncode(&inst->config, track, channels, sample_rate, kbps);
    });
}

int32_t apiEncoderSetAudioTrackNs(VarnekHandle handle, int32_t track, int32_t level) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_TRACK_NS_HANDLE;
    return BeforeStart(handle, __func__,
                       [&](EncoderInstance* inst) { return SetAudioTrackNs(&inst->config, track, level); });
}

int32_t apiEncoderSetAudioTrackInfo(VarnekHandle handle, int32_t track, const char* title_utf8, const char* language) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_STREAM_INFO_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        if (track != 0 && !AudioTrackAdded(inst->config, track)) return VARNEK_ERR_AUDIO_TRACK;
        // The streams are made by the start; a later title would reach none.
        if (inst->start_attempted != 0) return VARNEK_ERR_SET_AFTER_START;
        return SetStreamInfo(&inst->config, AVMEDIA_TYPE_AUDIO, track, title_utf8, language);
    });
}

// Each track's own host thread; tracks are pushed side by side. The
// pipelines exist from apiEncoderAddAudioTrack on, so a push never sees one
// appear.
int32_t apiEncoderPushAudioTrack(VarnekHandle handle, int32_t track, const AudioBufferDesc* pcm) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PUSH_AUDIO_TRACK_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        try {
            AudioPipeline* ap = inst->Track(track);
            if (!ap) return VARNEK_ERR_AUDIO_TRACK;
            const int32_t before_start = pcm ? VARNEK_ERR_AUDIO_NOT_RUNNING : VARNEK_ERR_PCM_NULL;
            return OutsideTheStart(inst, before_start,
                                   [&] { return track == 0 ? inst->Sink().PushPcm(pcm) : ap->Push(pcm); });
        } catch (...) {
            return VARNEK_ERR_PCM_FIFO_GROW;
        }
    });
}

}  // extern "C"
