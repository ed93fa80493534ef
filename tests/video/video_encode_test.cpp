#include "video/video_encode.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "support/lone_stage.h"

namespace varnek {
namespace {

// A packet the writer's queue cannot take fails the encoding instead of
// leaving a hole in the stream that spoils the pictures up to the next key
// frame.
TEST(SendVideoFrame, APacketTheQueueRefusesFailsTheEncoding) {
    for (bool queue_open : {true, false}) {
        SCOPED_TRACE(queue_open ? "queue open" : "queue not taking packets");
        test::LoneVideoStage stage;
        if (queue_open) PacketQueueInit(&stage.video.video_queue);
        ASSERT_GE(stage.output.Allocate("matroska", nullptr), 0);
        VideoEncodeTarget target;
        target.stream = avformat_new_stream(stage.output.ctx(), nullptr);
        target.stream->time_base = AVRational{1, 25};
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO);
        CodecContextPtr ctx(avcodec_alloc_context3(codec));
        ctx->width = 16;
        ctx->height = 16;
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->time_base = AVRational{1, 25};
        ASSERT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
        target.ctx = ctx.get();
        FramePtr frame(av_frame_alloc());
        frame->width = 16;
        frame->height = 16;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->pts = 0;
        ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);

        int av_error = -1;
        EXPECT_EQ(SendVideoFrame(&stage.video, target, frame.get(), 0, &av_error),
                  queue_open ? kOk : VARNEK_ERR_PACKET_NO_MEMORY);
        EXPECT_EQ(av_error, 0);
        EXPECT_EQ(stage.video.video_queue.nb_packets, queue_open ? 1 : 0);
        stage.output.Release();
    }
}

}  // namespace
}  // namespace varnek
