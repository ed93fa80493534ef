// A short source file made with libavformat, and its demuxer, for hosts that
// push demuxed packets (tests and fuzz targets). No test framework inside.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace varnek::test {

struct TinySource {
    const char* video = "libx264";  // encoder name, null for none
    const char* audio = "aac";      // encoder name, null for none
    int width = 64, height = 48, fps = 25, frames = 25;
    int sample_rate = 44100;
    int max_b_frames = 0;
};

// Writes `frames` pictures and as long a stereo tone into path (its extension
// picks the container); false when any step fails.
bool WriteTinySource(const std::string& path, const TinySource& source);

// The source opened for demuxing, with the indexes of its first video and
// audio streams (-1 when absent).
class TinyInput {
public:
    TinyInput() = default;
    TinyInput(const TinyInput&) = delete;
    TinyInput& operator=(const TinyInput&) = delete;
    ~TinyInput() { avformat_close_input(&ctx_); }
    bool Open(const std::string& path);
    AVFormatContext* ctx() const { return ctx_; }
    AVStream* video() const { return video_ < 0 ? nullptr : ctx_->streams[video_]; }
    AVStream* audio() const { return audio_ < 0 ? nullptr : ctx_->streams[audio_]; }
    int video_index() const { return video_; }
    int audio_index() const { return audio_; }

private:
    AVFormatContext* ctx_ = nullptr;
    int video_ = -1, audio_ = -1;
};

}  // namespace varnek::test
