// Exports that start, end and query an encoding.
#include <new>

#include "api/answer.h"
#include "api/handle_registry.h"
#include "instance/encoder_instance.h"
#include "instance/instance.h"
#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "setup/setup.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

VarnekHandle apiEncoderCreate(void) {
    try {
        EncoderInstance* inst = CreateInstance();
        if (inst && !RegisterHandle(inst)) {
            CloseInstance(inst);
            return nullptr;
        }
        return inst;
    } catch (...) {
        return nullptr;
    }
}

int32_t apiEncoderEncode(VarnekHandle handle) {
    DebugLog(trace::kEncodeIn);
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_ENCODE_HANDLE;
    return Answered(handle, __func__, [](EncoderInstance* inst) {
        try {
            return EncodeStart(inst);
        } catch (...) {
            inst->running = 0;
            return VARNEK_ERR_START_INTERNAL;
        }
    });
}

// Any host thread; stores the flag the library threads poll.
int32_t apiEncoderStop(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_STOP_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    inst->report.stats.Stopped();
    inst->stop = 1;
    // A start under way stops the input it is building once it has built it.
    return Answered(handle, __func__, [](EncoderInstance* inst) {
        return OutsideTheStart(inst, kOk, [inst] { return inst->Sink().Stop(); });
    });
}

// Any host thread (push mode 0 drains the encoder here, under its lock).
int32_t apiEncodePushVideoTrailer(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_VIDEO_TRAILER_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    inst->report.stats.EndMarked(Medium::kVideo);
    return EndOutsideTheStart(inst, &inst->video_end_deferred, [inst] { return inst->Sink().EndVideo(); });
}

// Any host thread once the last audio push has returned (the suppressor's
// remainder and the resampler's delay are queued here); then stores the
// flag the audio writer polls.
int32_t apiEncodePushAudioTrailer(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_AUDIO_TRAILER_HANDLE;
    FromHandle(handle)->report.stats.EndMarked(Medium::kAudio);
    return Answered(handle, __func__, [](EncoderInstance* inst) {
        return EndOutsideTheStart(inst, &inst->audio_end_deferred, [inst] { return inst->Sink().EndAudio(); });
    });
}

// Any host thread; no lock of the instance's. Not done while the start
// is under way.
int32_t apiEncodeIsDone(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return 0;
    EncoderInstance* inst = FromHandle(handle);
    try {
        return OutsideTheStart(inst, int32_t{0}, [inst] { return inst->Sink().IsDone(); });
    } catch (...) {
        return 0;
    }
}

// Any host thread; nothing is written while the start is under way.
int64_t apiEncoderGetFileSize(VarnekHandle handle) {
    HandleUse use(handle);
    if (!use) return 0;
    EncoderInstance* inst = FromHandle(handle);
    try {
        return OutsideTheStart(inst, int64_t{0}, [inst] { return inst->Sink().FileSize(); });
    } catch (...) {
        return 0;
    }
}

// Any host thread, once per handle. Calls in flight on the handle end first
// (the stop wakes those that wait inside); later ones answer as for null.
int32_t apiEncoderClose(VarnekHandle handle) {
    if (!BeginClose(handle)) return VARNEK_ERR_CLOSE_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    WakeCallsForClose(inst);
    EndUsesAndForget(handle);
    try {
        return CloseInstance(inst);
    } catch (const std::bad_alloc&) {
        return VARNEK_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return VARNEK_ERR_INTERNAL;
    }
}

}  // extern "C"
