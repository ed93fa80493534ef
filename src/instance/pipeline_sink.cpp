#include "instance/pipeline_sink.h"

#include "audio/audio_ingest.h"
#include "base/result.h"
#include "video/video_ingest.h"

namespace varnek {

int32_t PipelineSink::PushPicture(const VideoFrameDesc* picture, int64_t microtime) {
    return PushVideo(&video_, picture, microtime);
}

int32_t PipelineSink::PushPcm(const AudioBufferDesc* pcm) { return PushAudio(&audio_, pcm); }

int32_t PipelineSink::EndVideo() {
    // The held-back pictures of the encoder are queued before the end mark.
    return EndVideoInput(&video_);
}

int32_t PipelineSink::EndAudio() {
    try {
        return EndAudioInput(&audio_);
    } catch (...) {
        audio_.run.eos = 1;
        return VARNEK_ERR_NS_NO_MEMORY;
    }
}

int32_t PipelineSink::Stop() {
    StopVideoInput(&video_);
    return kOk;
}

bool PipelineSink::WritersDone() const {
    const EncoderConfig& cfg = video_.cfg;
    if (cfg.has_audio == 1 && audio_.WriterPending()) return false;
    return !(cfg.has_video == 1 && video_.WriterPending());
}

int32_t PipelineSink::IsDone() {
    // Crash-safe MP4: done once the finished file is in place.
    if (video_.output.FinishPending()) return 0;
    return WritersDone() ? 1 : 0;
}

int64_t PipelineSink::FileSize() {
    // The writers wrote their last packet before they marked done; a
    // crash-safe finish still under way is the last writer's.
    const bool started = video_.video_thread.joinable() || audio_.audio_thread.joinable();
    if (started && video_.output.HeaderWritten() && !video_.output.FinishPending() && WritersDone())
        video_.output.Finish();
    return video_.output.Size();
}

bool PipelineSink::Opened() const { return video_.output.HeaderWritten(); }

}  // namespace varnek
