// Shared by the encode start and close tests: a per-test directory and a
// stand-in for the writer threads that feeds a few frames through the
// instance's opened encoders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "instance/encoder_instance.h"
#include "setup/setup.h"
#include "varnek/varnek.h"

namespace varnek::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "varnek-start-XXXXXX").string();
        if (mkdtemp(&tmpl[0])) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sends a frame (or null to drain) and writes every packet it gives.
inline void SendAndWrite(EncoderInstance* inst, StreamEncoder* se, AVFrame* frame) {
    AVCodecContext* ctx = se->ctx.get();
    AVStream* st = inst->output.ctx()->streams[se->stream_index];
    ASSERT_GE(avcodec_send_frame(ctx, frame), 0);
    PacketPtr pkt(av_packet_alloc());
    while (avcodec_receive_packet(ctx, pkt.get()) >= 0) {
        pkt->stream_index = st->index;
        av_packet_rescale_ts(pkt.get(), ctx->time_base, st->time_base);
        ASSERT_GE(av_interleaved_write_frame(inst->output.ctx(), pkt.get()), 0);
    }
}

// Encodes `video_frames` copies of enc_frame and about `audio_seconds` of
// silence through the opened encoders, draining both.
inline void FeedFrames(EncoderInstance* inst, int video_frames, double audio_seconds) {
    for (auto& se : inst->output.Encoders()) {
        AVCodecContext* ctx = se.ctx.get();
        if (!avcodec_is_open(ctx)) continue;
        if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            AVFrame* f = inst->video->EncoderPicture().frame.get();
            memset(inst->video->EncoderPicture().block, 0x80, inst->video->EncoderPicture().block_size);
            for (int i = 0; i < video_frames; ++i) {
                f->pts = i;
                SendAndWrite(inst, &se, f);
            }
        } else if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
            const int per_frame = ctx->frame_size > 0 ? ctx->frame_size : 1024;
            const int count = static_cast<int>(audio_seconds * ctx->sample_rate / per_frame);
            for (int i = 0; i < count; ++i) {
                FramePtr f(av_frame_alloc());
                f->nb_samples = per_frame;
                f->format = ctx->sample_fmt;
                f->sample_rate = ctx->sample_rate;
                av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
                ASSERT_GE(av_frame_get_buffer(f.get(), 0), 0);
                av_samples_set_silence(f->extended_data, 0, per_frame, ctx->ch_layout.nb_channels, ctx->sample_fmt);
                f->pts = static_cast<int64_t>(i) * per_frame;
                SendAndWrite(inst, &se, f.get());
            }
        } else {
            continue;
        }
        SendAndWrite(inst, &se, nullptr);
    }
}

// A video-only instance at 320x240 writing to path.
inline void Video(VarnekHandle h, const std::string& path) {
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, 320, 240), 1);
}
// An audio-only instance from 44.1 kHz stereo S16 writing to path.
inline void Audio(VarnekHandle h, const std::string& path, const char* codec) {
    ASSERT_EQ(apiEncoderSetOutputPath(h, path.c_str()), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, codec), 1);
}

inline void Utf16Set(uint16_t* field, const std::u16string& text) {
    std::memset(field, 0, VARNEK_METADATA_UNITS * sizeof(uint16_t));
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), VARNEK_METADATA_UNITS) * sizeof(uint16_t));
}

}  // namespace varnek::test
