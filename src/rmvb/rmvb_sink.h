// The RealMedia output: the component encodes the pictures and writes the
// file itself. The pipelines stay for what every output shares: the pacing,
// the pause, and the end marks the pause reads.
#pragma once

#include <memory>

#include "audio/audio_pipeline.h"
#include "instance/output_sink.h"
#include "rmvb/rmvb_encoder.h"
#include "video/video_pipeline.h"

namespace varnek {

// Thread ownership
//   host video thread  PushPicture()          -> the pacing's, then the component's lock
//   any host thread    end marks, Stop(),     -> the component locks inside; the marks are atomics
//                      IsDone(), stats
//   closing thread     Close()                -> destroys the component, which finishes first
class RmvbSink final : public OutputSink {
public:
    RmvbSink(std::unique_ptr<RmvbEncoder> component, VideoPipeline& video, AudioPipeline& audio)
        : component_(std::move(component)), video_(video), audio_(audio) {}

    // Paced as the pipelines pace; the video stage counts what the component took.
    int32_t PushPicture(const VideoFrameDesc* picture, int64_t microtime) override;
    // The component takes no PCM: the audio side answers as it does without
    // an audio stream.
    int32_t PushPcm(const AudioBufferDesc* pcm) override;
    int32_t EndVideo() override;
    int32_t EndAudio() override;
    int32_t Stop() override;
    int32_t IsDone() override;
    // The component writes the file itself and tells no size.
    int64_t FileSize() override { return 0; }
    bool Opened() const override { return true; }
    // The component has no writer threads to say when it is done.
    void CompleteStats(VarnekStats* stats) override;
    void Close() override { component_.reset(); }

private:
    // Set at the start, destroyed by Close; every call between locks inside.
    std::unique_ptr<RmvbEncoder> component_;
    VideoPipeline& video_;
    AudioPipeline& audio_;
};

}  // namespace varnek
