// Exports that pause and resume an encoding into the same file.
#include "api/answer.h"
#include "api/handle_registry.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

namespace {

// Any host thread; once apiEncoderEncode has ended the start's fields are
// fixed, the marks are atomics, the timeline locks inside.
int32_t PauseState(EncoderInstance* inst) {
    if (inst->start_attempted.load(std::memory_order_acquire) != kStartEnded) return VARNEK_ERR_PAUSE_NOT_STARTED;
    if (!inst->Sink().Opened()) return VARNEK_ERR_PAUSE_NOT_STARTED;
    if (inst->stop != 0 || inst->running == 0) return VARNEK_ERR_PAUSE_NOT_RUNNING;
    const StreamTable& streams = inst->output.Streams();
    const bool video_open = inst->snapshot.has_video == 1 && !streams.At(StreamId::kVideo).Ended();
    bool audio_open = false;
    for (int k = 0; k < kMaxAudioTracks; ++k) {
        const OutputStream& entry = streams.At(AudioTrackId(k));
        audio_open = audio_open || (entry.Present() && !entry.Ended());
    }
    if (!video_open && !audio_open) return VARNEK_ERR_PAUSE_ENDED;
    return kOk;
}

}  // namespace

extern "C" {

int32_t apiEncoderPause(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_PAUSE_HANDLE;
    return Answered(handle, __func__, [](EncoderInstance* inst) {
        const int32_t state = PauseState(inst);
        if (state == kOk) inst->timeline.Pause();
        return state;
    });
}

int32_t apiEncoderResume(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_RESUME_HANDLE;
    return Answered(handle, __func__, [](EncoderInstance* inst) {
        const int32_t state = PauseState(inst);
        if (state == kOk) inst->timeline.Resume();
        return state;
    });
}

}  // extern "C"
