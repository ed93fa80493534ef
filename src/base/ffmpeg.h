// FFmpeg headers for C++ and owners for the FFmpeg objects the library keeps.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/fifo.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace varnek {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVFifo* f) const { av_fifo_freep2(&f); }
};
struct AvFreeDeleter {
    void operator()(void* p) const { av_free(p); }
};
struct BsfDeleter {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
// An output context together with the file it has open.
struct OutputContextDeleter {
    void operator()(AVFormatContext* oc) const {
        if (oc->oformat && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using FifoPtr = std::unique_ptr<AVFifo, FifoDeleter>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
template <typename T>
using AvBufferPtr = std::unique_ptr<T, AvFreeDeleter>;

// A picture whose planes lie in one packed block (av_image_alloc, align 1),
// as the direct copy and the frame ring need. Once the block is handed to a
// buffer reference (frame->buf[0]) the frame owns it, so that an encoder can
// take a reference instead of a copy.
struct PackedPicture {
    FramePtr frame;
    uint8_t* block = nullptr;  // data[0] of the frame; owned unless frame->buf[0] holds it
    int block_size = 0;

    PackedPicture() = default;
    PackedPicture(const PackedPicture&) = delete;
    PackedPicture& operator=(const PackedPicture&) = delete;
    ~PackedPicture() { Reset(); }
    void Reset() {
        if (block && !(frame && frame->buf[0])) av_freep(&block);
        block = nullptr;
        block_size = 0;
        frame.reset();
    }
    explicit operator bool() const { return frame != nullptr; }
};

// Plane pointers and sample memory from av_samples_alloc_array_and_samples.
struct SampleBuffer {
    uint8_t** data = nullptr;
    SampleBuffer() = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    ~SampleBuffer() { Reset(); }
    void Reset() {
        if (data) {
            av_freep(&data[0]);
            av_freep(&data);
        }
    }
};

}  // namespace varnek
