// The encoders' send/receive loop: what it answers to each caller, and the
// FFmpeg code it hands out beside that.
#include "output/send_receive.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/result.h"

namespace varnek {
namespace {

constexpr int32_t kRefused = VARNEK_ERR_AUDIO_ENCODE;

struct PcmEncoder {
    PcmEncoder() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        ctx.reset(avcodec_alloc_context3(codec));
        ctx->sample_rate = 8000;
        ctx->sample_fmt = AV_SAMPLE_FMT_S16;
        ctx->time_base = AVRational{1, 8000};
        av_channel_layout_default(&ctx->ch_layout, 1);
        EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
        frame->nb_samples = 80;
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 8000;
        av_channel_layout_default(&frame->ch_layout, 1);
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        av_samples_set_silence(frame->data, 0, frame->nb_samples, 1, AV_SAMPLE_FMT_S16);
    }
    CodecContextPtr ctx;
    FramePtr frame{av_frame_alloc()};
    PacketPtr pkt{av_packet_alloc()};
};

// A sink that keeps the sizes it saw and answers what it is told to.
struct Sink {
    int32_t answer = kOk;
    int error = 0;
    std::vector<int> sizes;
    PacketSink Fn() {
        return [this](AVPacket* p, int* av_error) {
            sizes.push_back(p->size);
            if (answer != kOk) *av_error = error;
            return answer;
        };
    }
};

TEST(SendAndReceive, AnswersTheLibraryValueWithFFmpegsCodeBeside) {
    PcmEncoder enc;
    Sink sink;
    int av_error = -1;

    // Every packet goes to the sink, which releases nothing itself.
    enc.frame->pts = 0;
    EXPECT_EQ(SendAndReceive(enc.ctx.get(), enc.frame.get(), enc.pkt.get(), kRefused, &av_error, sink.Fn()), kOk);
    EXPECT_EQ(av_error, 0);
    EXPECT_EQ(sink.sizes, std::vector<int>{160});
    EXPECT_EQ(enc.pkt->size, 0) << "the packet's reference is released after the sink";

    // The sink's failure and its FFmpeg code, unchanged.
    sink.answer = VARNEK_ERR_OUTPUT_INCOMPLETE;
    sink.error = AVERROR(ENOSPC);
    enc.frame->pts = 80;
    EXPECT_EQ(SendAndReceive(enc.ctx.get(), enc.frame.get(), enc.pkt.get(), kRefused, &av_error, sink.Fn()),
              VARNEK_ERR_OUTPUT_INCOMPLETE);
    EXPECT_EQ(av_error, AVERROR(ENOSPC));

    // A drain, and a second one, are no failure.
    sink.answer = kOk;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(SendAndReceive(enc.ctx.get(), nullptr, enc.pkt.get(), kRefused, &av_error, sink.Fn()), kOk);
        EXPECT_EQ(av_error, 0);
    }

    // A frame the encoder refuses: the caller's value, FFmpeg's reason.
    enc.frame->pts = 160;
    EXPECT_EQ(SendAndReceive(enc.ctx.get(), enc.frame.get(), enc.pkt.get(), kRefused, &av_error, sink.Fn()),
              kRefused);
    EXPECT_EQ(av_error, AVERROR_EOF);
    EXPECT_EQ(sink.sizes.size(), 2u);
}

}  // namespace
}  // namespace varnek
