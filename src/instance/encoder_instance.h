// The record behind a handle: one per encoder instance.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/ffmpeg.h"
#include "mux/frame_ring.h"
#include "mux/packet_queue.h"
#include "varnek/varnek.h"

namespace varnek {

class RmvbEncoder;
struct NsHandle;

// FFmpeg 5.1 keeps no codec context in AVStream: the instance owns one encoder
// context per encoded output stream, kept with the stream's index.
struct StreamEncoder {
    int stream_index = -1;
    std::string codec_name;  // looked up again by name when the codecs are opened
    CodecContextPtr ctx;
};

struct EncoderInstance {
    // Host picture (video input)
    int32_t src_width = 0;
    int32_t src_height = 0;
    int32_t src_pix_fmt = AV_PIX_FMT_BGRA;
    PackedPicture src_frame;
    int32_t has_video = 0;

    // Video encoder
    int32_t out_width = 320;
    int32_t out_height = 240;
    int32_t out_pix_fmt = AV_PIX_FMT_YUV420P;
    char video_codec[32] = "libx264";
    char video_tag[36] = "";
    double fps = 8.0;
    int32_t video_bitrate = 200000;
    double aspect = 0.0;
    int32_t gop_size = 0;
    SwsPtr sws_ctx;
    PackedPicture enc_frame;
    AVStream* video_org_stream = nullptr;  // not owned
    int32_t video_copy_mode = 0;           // VideoCopyMode, fixed at the first copied packet
    BsfPtr video_copy_bsf;                 // strips in-band headers from copied packets

    // Host audio and audio encoder
    int32_t src_channels = 0;
    int32_t src_sample_rate = 0;
    int32_t src_sample_fmt = AV_SAMPLE_FMT_S16;
    int32_t has_audio = 0;
    int32_t channels = 2;
    int32_t sample_rate = 44100;
    int32_t sample_fmt = AV_SAMPLE_FMT_S16;
    char audio_codec[32] = "aac";
    int32_t audio_bitrate = 16000;
    FifoPtr audio_fifo;   // bytes, encoder format (interleaved, or first plane)
    FifoPtr audio_fifo2;  // bytes, second plane of planar stereo
    SwrPtr swr;
    SampleBuffer resample_data;
    int32_t resample_linesize = 0;
    int32_t resample_max_samples = 0;
    int32_t audio_in_buf_size = 0;
    AvBufferPtr<uint8_t> audio_in_buf;
    AvBufferPtr<uint8_t> audio_out_buf;
    int32_t audio_out_buf_size = 0;
    int32_t audio_copy = 0;
    AVStream* audio_org_stream = nullptr;  // not owned
    int64_t audio_bytes_read = 0;

    // Output
    char output_path[1024] = "";
    AVFormatContext* fmt_ctx = nullptr;  // released by close in its fixed order
    std::vector<StreamEncoder> stream_encoders;
    AVDictionary* codec_opts = nullptr;
    char format_name[64] = "";
    char extension[64] = "";

    // Run state, threads and queues
    std::atomic<int32_t> stop{0};
    pthread_mutex_t mux_mutex;
    bool mux_mutex_ready = false;
    int32_t push_mode = 0;
    std::thread audio_thread;
    std::thread video_thread;
    std::thread encode_thread;
    PacketQueue audio_queue;
    PacketQueue video_queue;
    FrameRing* frame_ring = nullptr;
    AvBufferPtr<uint8_t> ring_in_buf;
    AvBufferPtr<uint8_t> ring_out_buf;
    std::atomic<int32_t> running{0};
    int32_t header_written = 0;
    std::atomic<int64_t> video_pts_last{0};
    std::atomic<int64_t> audio_pts_last{0};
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

    HeaderMetadata metadata{};

    // Noise suppression
    int32_t ns_enabled = 0;
    int32_t ns_sample_rate = 32000;
    SwrPtr ns_swr_in;
    AvBufferPtr<uint8_t> ns_in_buf;
    int32_t ns_in_buf_size = 0;
    SwrPtr ns_swr_out;
    AvBufferPtr<uint8_t> ns_out_buf;
    int32_t ns_out_buf_size = 0;
    FifoPtr ns_fifo_44k;
    FifoPtr ns_fifo_in;
    FifoPtr ns_fifo_out;
    int32_t ns_frame_samples = 0;
    AvBufferPtr<uint8_t> ns_chunk_buf;  // regrouped input, then the cleaned block handed on
    int32_t ns_chunk_buf_size = 0;
    NsHandle* ns_handle = nullptr;  // released with NsHandleFree
    int32_t ns_level = 0;
    int32_t ns_qmf_state_a[6] = {};
    int32_t ns_qmf_state_b[6] = {};
    int32_t ns_qmf_state_c[6] = {};
    int32_t ns_qmf_state_d[6] = {};

    int32_t mp3_vbr_quality = -1;
    int32_t hw_enabled = 0;

    // Push mode fixed at the encode start, so that a later setter call cannot
    // reach a ring or converter that was never made.
    int32_t active_push_mode = 0;
    // Push mode 1: the input size at the start (src_* then belong to the
    // encode thread), and the last picture size a scaler was tried for
    // (host video thread only).
    int32_t ring_src_width = 0;
    int32_t ring_src_height = 0;
    int32_t ring_checked_width = 0;
    int32_t ring_checked_height = 0;

    // Set by the first apiEncoderEncode: a second start would rebuild what
    // the first one left attached.
    int32_t start_attempted = 0;
};

inline EncoderInstance* FromHandle(VarnekHandle h) { return static_cast<EncoderInstance*>(h); }

// Adds or replaces one entry of codec_opts; always 1.
int32_t SetCodecOption(EncoderInstance* inst, const char* key, const char* value);

// Encoder context of the output stream with this index, or null.
StreamEncoder* FindStreamEncoder(EncoderInstance* inst, int stream_index);

}  // namespace varnek
