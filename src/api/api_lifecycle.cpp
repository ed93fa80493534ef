// Exports that start, end and query an encoding.
#include <new>

#include "api/answer.h"
#include "audio/audio_ingest.h"
#include "instance/encoder_instance.h"
#include "instance/instance.h"
#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"
#include "rmvb/rmvb_path.h"
#include "setup/setup.h"
#include "varnek/varnek.h"
#include "video/video_ingest.h"

using namespace varnek;

extern "C" {

VarnekHandle apiEncoderCreate(void) {
    try {
        return CreateInstance();
    } catch (...) {
        return nullptr;
    }
}

int32_t apiEncoderEncode(VarnekHandle handle) {
    DebugLog(trace::kEncodeIn);
    if (!handle) return VARNEK_ERR_ENCODE_HANDLE;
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
    if (!handle) return VARNEK_ERR_STOP_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    inst->report.stats.Stopped();
    inst->stop = 1;
    StopVideoInput(inst->video.get());
    if (inst->rmvb) return RmvbStop(inst);
    return kOk;
}

// Any host thread (push mode 0 drains the encoder here, under its lock).
int32_t apiEncodePushVideoTrailer(VarnekHandle handle) {
    if (!handle) return VARNEK_ERR_VIDEO_TRAILER_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    inst->report.stats.EndMarked(Medium::kVideo);
    if (inst->rmvb) return RmvbVideoTrailer(inst);
    // The held-back pictures of the encoder are queued before the end mark.
    return EndVideoInput(inst->video.get());
}

// Any host thread once the last audio push has returned (the suppressor's
// remainder and the resampler's delay are queued here); then stores the
// flag the audio writer polls.
int32_t apiEncodePushAudioTrailer(VarnekHandle handle) {
    if (!handle) return VARNEK_ERR_AUDIO_TRAILER_HANDLE;
    EncoderInstance* inst = FromHandle(handle);
    inst->report.stats.EndMarked(Medium::kAudio);
    if (inst->rmvb) {
        inst->audio->run.eos = 1;
        return RmvbAudioTrailer(inst);
    }
    return Answered(handle, __func__, [](EncoderInstance* inst) {
        try {
            return EndAudioInput(inst->audio.get());
        } catch (...) {
            inst->audio->run.eos = 1;
            return VARNEK_ERR_NS_NO_MEMORY;
        }
    });
}

// Host thread while the writers run; reads their done flags (atomic), no lock.
int32_t apiEncodeIsDone(VarnekHandle handle) {
    if (!handle) return 0;
    EncoderInstance* inst = FromHandle(handle);
    if (inst->rmvb) return RmvbIsDone(inst);
    // Crash-safe MP4: done once the finished file is in place.
    if (inst->output.FinishPending()) return 0;
    if (inst->snapshot.has_audio == 1 && inst->audio->audio_thread.joinable() && inst->audio->run.done != 1) return 0;
    if (inst->snapshot.has_video == 1 && inst->video->video_thread.joinable())
        return inst->video->run.done == 1 ? 1 : 0;
    return 1;
}

// Host thread while the writers run; the output file reads the size under
// the lock its writers take.
int64_t apiEncoderGetFileSize(VarnekHandle handle) {
    if (!handle) return 0;
    EncoderInstance* inst = FromHandle(handle);
    if (inst->rmvb) return 0;  // the component writes the file itself
    return inst->output.Size();
}

int32_t apiEncoderClose(VarnekHandle handle) {
    if (!handle) return VARNEK_ERR_CLOSE_HANDLE;
    try {
        return CloseInstance(FromHandle(handle));
    } catch (const std::bad_alloc&) {
        return VARNEK_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return VARNEK_ERR_INTERNAL;
    }
}

}  // extern "C"
