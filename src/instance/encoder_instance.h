// The record behind a handle: one per encoder instance.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/encoder_config.h"
#include "audio/noise_suppression.h"
#include "audio/pcm_fifo.h"
#include "instance/ffmpeg.h"
#include "video/frame_ring.h"
#include "mux/packet_queue.h"
#include "output/output_file.h"
#include "varnek/varnek.h"

namespace varnek {

class RmvbEncoder;

// FFmpeg 5.1 keeps no codec context in AVStream: the instance owns one encoder
// context per encoded output stream, kept with the stream's index.
struct StreamEncoder {
    int stream_index = -1;
    std::string codec_name;  // looked up again by name when the codecs are opened
    CodecContextPtr ctx;
};

struct EncoderInstance {
    // Written by the setters and presets (host's configuring thread).
    EncoderConfig config;
    // Copied from config by the encode start and completed by its stages;
    // what every stage reads afterwards.
    EncoderConfig snapshot;

    // Host picture (video input)
    PackedPicture src_frame;

    // Video encoder
    SwsPtr sws_ctx;
    PackedPicture enc_frame;
    int32_t video_copy_mode = 0;           // VideoCopyMode, fixed at the first copied packet
    BsfPtr video_copy_bsf;                 // strips in-band headers from copied packets

    // Host audio and audio encoder
    PcmFifo pcm;
    SwrPtr swr;
    SampleBuffer resample_data;
    int32_t resample_linesize = 0;
    int32_t resample_max_samples = 0;
    int32_t audio_in_buf_size = 0;
    AvBufferPtr<uint8_t> audio_in_buf;
    AvBufferPtr<uint8_t> audio_out_buf;
    int32_t audio_out_buf_size = 0;
    int64_t audio_bytes_read = 0;

    // Output
    OutputFile output;
    std::vector<StreamEncoder> stream_encoders;
    char extension[64] = "";

    // Run state, threads and queues
    std::atomic<int32_t> stop{0};
    std::thread audio_thread;
    std::thread video_thread;
    std::thread encode_thread;
    PacketQueue audio_queue;
    PacketQueue video_queue;
    FrameRing* frame_ring = nullptr;
    AvBufferPtr<uint8_t> ring_in_buf;
    AvBufferPtr<uint8_t> ring_out_buf;
    std::atomic<int32_t> running{0};
    std::atomic<int64_t> frames_pushed{0};
    std::atomic<int32_t> audio_eos{0};
    std::atomic<int32_t> video_eos{0};
    std::atomic<int32_t> audio_done{0};
    std::atomic<int32_t> video_done{0};
    // 1 once every packet the video encoder will give is queued (drained, or
    // nothing to drain): the video writer ends only after that.
    std::atomic<int32_t> video_flushed{0};
    // Push mode 0: the pushing host thread and the drain of the video end
    // mark (any host thread) take turns on the encoder.
    std::mutex video_encoder_mutex;

    // RealMedia output
    RmvbEncodeParam* rmvb_param = nullptr;  // av_malloc'ed copy
    RmvbEncoder* rmvb = nullptr;

    // Noise suppression
    std::unique_ptr<NoiseSuppressor> ns = std::make_unique<NoiseSuppressor>();


    // Set by the first apiEncoderEncode: a second start would rebuild what
    // the first one left attached.
    int32_t start_attempted = 0;
};

inline EncoderInstance* FromHandle(VarnekHandle h) { return static_cast<EncoderInstance*>(h); }

// Encoder context of the output stream with this index, or null.
StreamEncoder* FindStreamEncoder(EncoderInstance* inst, int stream_index);

}  // namespace varnek
