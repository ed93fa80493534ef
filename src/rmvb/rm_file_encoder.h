// The component as built here: FFmpeg's "rm" muxer with the RealVideo 2.0
// (rv20) encoder, fed by an encode thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ffmpeg.h"
#include "rmvb/rmvb_encoder.h"

namespace varnek {

// What the audiences and picture-quality texts select for the rv20 encoder.
struct RmVideoSettings {
    int64_t bit_rate = 400000;  // bit/s
    int qmin = 2;
    int qmax = 31;
    int fixed_q = 0;  // 1..31: constant quantiser, the bit rate is then ignored
};

// Texts that are not recognised leave the settings as they are.
void ApplyAudiences(const char* text, RmVideoSettings* s);
void ApplyPictureQuality(const char* text, RmVideoSettings* s);

// Largest picture side written; rv20 wants both sides multiples of 4.
constexpr int kRmMaxSide = 4096;
// Output side for a requested or first-picture side: a multiple of 4 within
// 4..kRmMaxSide.
int RmFitSide(int64_t side);

// Bytes the copy of a width x height BGRA picture holds: its packed rows,
// then FFmpeg's input padding, which libswscale's vector loads read past the
// last row of a picture under 64 pixels wide.
size_t RmPictureBytes(uint32_t width, uint32_t height);
// Scales packed BGRA rows (RmPictureBytes readable at bgra) into yuv with
// *sws, made or remade for the sizes. False when the scaler fails.
bool RmScalePicture(SwsContext** sws, const uint8_t* bgra, int width, int height, AVFrame* yuv);

class RmFileEncoder final : public RmvbEncoder {
public:
    RmFileEncoder();
    ~RmFileEncoder() override;
    RmFileEncoder(const RmFileEncoder&) = delete;
    RmFileEncoder& operator=(const RmFileEncoder&) = delete;

    int SetOutputPath(const char* path) override;
    int SetVideoSize(int width, int height) override;
    void SetVideoFps(float fps) override;
    void SetAudiences(const char* text) override;
    void SetPictureQuality(const char* text) override;
    int Encode(int audio, RmvbCallback callback) override;
    int PushVideoRGBData(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* data) override;
    void FlushVideo() override;
    void FlushAudio() override;
    int DetectEncodeDone() override;
    void Stop() override;

private:
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> bgra;  // rows packed, width * 4 bytes each, then the input padding
    };
    struct OutStream {
        CodecContextPtr ctx;
        AVStream* st = nullptr;
    };

    // Encode thread. The steps answer kOk or VARNEK_ERR_RMVB_WRITE, once
    // Failure has logged what failed.
    void Run();
    int32_t Failure(const char* step, int av_error) const;
    int32_t Open(int src_width, int src_height);
    int32_t EncodePicture(const Picture& pic);
    int32_t WriteSilenceUntil(int64_t video_frames);
    int32_t SendAndWrite(OutStream& os, const AVFrame* frame);
    int32_t Finish();
    void Report(int state);

    // Guards everything above the encode-thread-only members.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string path_;
    int req_width_ = 0;
    int req_height_ = 0;
    double fps_ = 25.0;
    RmVideoSettings settings_;
    bool audio_ = false;
    RmvbCallback callback_ = nullptr;
    bool started_ = false;
    bool video_flushed_ = false;
    bool audio_flushed_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    bool done_ = false;
    std::deque<Picture> queue_;
    size_t queued_bytes_ = 0;
    std::thread thread_;

    // Encode thread only.
    OutputContextPtr oc_;
    bool header_written_ = false;
    OutStream video_;
    OutStream audio_out_;
    FramePtr yuv_;
    FramePtr silence_;
    PacketPtr pkt_;
    SwsPtr sws_;
    int64_t frames_ = 0;
    int64_t audio_samples_ = 0;
};

}  // namespace varnek
