#include "instance/instance.h"

#include <new>
#include <thread>

#include "base/result.h"

#include "log/debug_log.h"
#include "platform/hw_encoder.h"

namespace varnek {

EncoderInstance* CreateInstance() {
    auto* inst = new (std::nothrow) EncoderInstance();
    if (!inst) return nullptr;
    // FFmpeg 5.1 registers its components at load time; only the network
    // layer still wants an explicit (idempotent) initialisation.
    avformat_network_init();
    register_cuda_codec();
    register_nvenc_codec();
    register_intel_codec();
    SetLogCloseFlag(false);
    return inst;
}

bool ClaimStart(EncoderInstance* inst) {
    int32_t never = kStartNotAttempted;
    if (!inst->start_attempted.compare_exchange_strong(never, kStartUnderWay)) return false;
    // Only calls that saw no start are counted here, and each answers as
    // before a start without waiting for anything: this is a few
    // microseconds at most.
    while (inst->calls_before_start.load() != 0) std::this_thread::yield();
    return true;
}

void EndStart(EncoderInstance* inst) { inst->start_attempted.store(kStartEnded, std::memory_order_release); }

void CarryOutDeferredEnds(EncoderInstance* inst) {
    // Each in its own try: a failure of one must not lose the others.
    try {
        if (inst->stop != 0) inst->Sink().Stop();
    } catch (...) {}
    try {
        if (inst->video_end_deferred.exchange(0) == 1) inst->Sink().EndVideo();
    } catch (...) {}
    try {
        if (inst->audio_end_deferred.exchange(0) == 1) inst->Sink().EndAudio();
    } catch (...) {}
}

EncoderInstance::EncoderInstance()
    : video(std::make_unique<VideoPipeline>(snapshot, config, output, stop, running, report)),
      audio(std::make_unique<AudioPipeline>(snapshot, config, output, stop, running, report)) {
    video->SetTimeline(&timeline);
    audio->SetTimeline(&timeline);
}

EncoderInstance::~EncoderInstance() {
    if (!video || !audio) return;
    stop = 1;
    video->StopInput();
    video->Join();
    audio->Join();
    for (auto& t : tracks)
        if (t) t->Join();
}

void EncoderInstance::MakeTrack(int track) {
    if (track <= 0 || track >= kMaxAudioTracks || tracks[track]) return;
    track_snapshots[track] = std::make_unique<EncoderConfig>();
    tracks[track] = std::make_unique<AudioPipeline>(*track_snapshots[track], config, output, stop, running, report, track);
    tracks[track]->SetTimeline(&timeline);
}

int EncoderInstance::FillTrackSnapshots() {
    int count = 0;
    for (int k = 1; k < kMaxAudioTracks; ++k) {
        if (!tracks[k]) continue;
        *track_snapshots[k] = TrackConfig(snapshot, k);
        ++count;
    }
    return count;
}

StreamEncoder* FindStreamEncoder(EncoderInstance* inst, int stream_index) { return inst->output.Encoder(stream_index); }

}  // namespace varnek
