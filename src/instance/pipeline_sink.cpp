#include "instance/pipeline_sink.h"

#include "base/result.h"

namespace varnek {

int32_t PipelineSink::PushPicture(const VideoFrameDesc* picture, int64_t microtime) {
    return video_.Push(picture, microtime);
}

int32_t PipelineSink::PushPcm(const AudioBufferDesc* pcm) { return audio_.Push(pcm); }

int32_t PipelineSink::EndVideo() {
    // The held-back pictures of the encoder are queued before the end mark.
    return video_.End();
}

namespace {

int32_t EndTrack(AudioPipeline& audio) {
    try {
        return audio.End();
    } catch (...) {
        audio.MarkEnd();
        return VARNEK_ERR_NS_NO_MEMORY;
    }
}

}  // namespace

int32_t PipelineSink::EndAudio() {
    // A recording of nothing at all: no picture and not one whole sample
    // frame on any track by the end mark. No reader takes such a file
    // (libavformat's Matroska reader looks for a cluster, a transport stream
    // has its tables only with a packet, GStreamer plays no MP4 without a
    // sample), so track 0 ends with 10 ms of silence. It goes into the FIFO
    // behind the host's pushes: counted encoded, never pushed.
    const Stats& stats = audio_.Report().stats;
    bool nothing = audio_.TakesPcm() && stats.Get(Counter::kPicturesPushed) == 0 &&
                   stats.Get(Counter::kVideoPacketsPushed) == 0 && stats.Get(Counter::kAudioPacketsPushed) == 0 &&
                   stats.GetTrack(audio_.Track(), TrackCounter::kPushed) == 0;
    for (const auto& t : tracks_)
        if (t && (t->Config().audio_copy != 0 || stats.GetTrack(t->Track(), TrackCounter::kPushed) != 0))
            nothing = false;
    int32_t result = nothing ? audio_.QueueSilence() : kOk;
    // Every track is marked, whatever an earlier one answered.
    const int32_t first = EndTrack(audio_);
    if (result == kOk) result = first;
    for (const auto& t : tracks_) {
        if (!t) continue;
        const int32_t r = EndTrack(*t);
        if (result == kOk) result = r;
    }
    return result;
}

int32_t PipelineSink::Stop() {
    video_.StopInput();
    return kOk;
}

bool PipelineSink::WritersDone() const {
    const EncoderConfig& cfg = video_.Config();
    if (cfg.has_audio == 1 && audio_.WriterPending()) return false;
    for (const auto& t : tracks_)
        if (t && t->WriterPending()) return false;
    return !(cfg.has_video == 1 && video_.WriterPending());
}

int32_t PipelineSink::IsDone() {
    // Crash-safe MP4: done once the finished file is in place.
    if (output_.FinishPending()) return 0;
    return WritersDone() ? 1 : 0;
}

int64_t PipelineSink::FileSize() {
    // The writers wrote their last packet before they marked done; a
    // crash-safe finish still under way is the last writer's.
    bool started = video_.WriterStarted() || audio_.WriterStarted();
    for (const auto& t : tracks_) started = started || (t && t->WriterStarted());
    if (started && output_.HeaderWritten() && !output_.FinishPending() && WritersDone())
        output_.Finish();
    return output_.Size();
}

bool PipelineSink::Opened() const { return output_.HeaderWritten(); }

}  // namespace varnek
