// The FFmpeg output: the video and audio pipelines, which encode into the
// output file through their writer threads.
#pragma once

#include <array>
#include <memory>

#include "audio/audio_pipeline.h"
#include "instance/output_sink.h"
#include "output/output_file.h"
#include "video/video_pipeline.h"

namespace varnek {

// Holds references only: the instance owns the pipelines and the output
// file, and tears them down itself in the close's order.
class PipelineSink final : public OutputSink {
public:
    using Tracks = std::array<std::unique_ptr<AudioPipeline>, kMaxAudioTracks>;
    // `tracks`: the audio tracks beside track 0 (`audio`), null where none.
    PipelineSink(VideoPipeline& video, AudioPipeline& audio, const Tracks& tracks, OutputFile& output)
        : video_(video), audio_(audio), tracks_(tracks), output_(output) {}

    int32_t PushPicture(const VideoFrameDesc* picture, int64_t microtime) override;
    int32_t PushPcm(const AudioBufferDesc* pcm) override;
    int32_t EndVideo() override;
    // Every audio track's end.
    int32_t EndAudio() override;
    int32_t Stop() override;
    // Reads the writers' done marks (atomics) and the output's pending finish.
    int32_t IsDone() override;
    // Under the lock the writers take. Once the writers are done, the file
    // is ended here (its trailer) unless a writer did, and its size is the
    // finished file's: otherwise only the close would write the trailer.
    int64_t FileSize() override;
    bool Opened() const override;
    // The writers' ends are in the statistics already.
    void CompleteStats(VarnekStats*) override {}
    // The pipelines hold nothing apart from what the close tears down.
    void Close() override {}

private:
    // Host threads: whether every started writer has ended.
    bool WritersDone() const;

    VideoPipeline& video_;
    AudioPipeline& audio_;
    const Tracks& tracks_;
    OutputFile& output_;
};

}  // namespace varnek
