#include "video/encode_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "support/lone_stage.h"
#include "video/video_ingest.h"

namespace varnek {
namespace {

// Without its stream or encoder the thread fails at once and says where.
TEST(EncodeThreadStart, MissingStreamOrEncoderClearsRunning) {
    for (bool with_stream : {false, true}) {
        test::LoneVideoStage inst;
        inst.running = 1;
        ASSERT_GE(inst.output.Allocate("matroska", nullptr), 0);
        if (with_stream) avformat_new_stream(inst.output.ctx(), nullptr)->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        std::vector<std::string> traces;
        SetDebugOutputSinkForTesting([&](const char* t) { traces.emplace_back(t); });
        ThreadEncodeVideo(&inst.video);
        SetDebugOutputSinkForTesting({});
        EXPECT_EQ(inst.running, 0);
        EXPECT_EQ(inst.video.run.flushed, 1);  // the writer does not wait for it
        ASSERT_FALSE(traces.empty());
        EXPECT_EQ(traces.back(), with_stream ? "success_upload failed! line:1785" : "success_upload failed! line:1776");
        inst.output.Release();
    }
}

// A stage torn down without the close (a lone stage, an instance whose close
// never ran) while its encode thread waits on an empty ring: the run's stop
// alone does not wake a wait on the ring's own condition variables.
TEST(EncodeThreadStart, ATeardownWithoutTheCloseEndsAWaitingEncodeThread) {
    auto stage = std::make_unique<test::LoneVideoStage>();
    stage->snapshot.src_pix_fmt = AV_PIX_FMT_BGRA;
    stage->snapshot.src_width = stage->snapshot.out_width = 64;
    stage->snapshot.src_height = stage->snapshot.out_height = 48;
    stage->snapshot.out_pix_fmt = AV_PIX_FMT_YUV420P;
    stage->snapshot.fps = stage->config.fps = 25;
    stage->snapshot.push_mode = 1;
    stage->running = 1;
    ASSERT_GE(stage->output.Allocate("matroska", nullptr), 0);
    AVStream* st = avformat_new_stream(stage->output.ctx(), nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->time_base = AVRational{1, 25};
    StreamEncoder se;
    se.stream_index = st->index;
    se.ctx.reset(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_RAWVIDEO)));
    se.ctx->width = 64;
    se.ctx->height = 48;
    se.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    se.ctx->time_base = AVRational{1, 25};
    ASSERT_EQ(avcodec_open2(se.ctx.get(), se.ctx->codec, nullptr), 0);
    stage->output.Encoders().push_back(std::move(se));
    ASSERT_EQ(stage->video.OpenEncodeFrame(), 1);
    ASSERT_EQ(stage->video.OpenPictureRing(), 1);
    // Where the encoded picture goes: a packet the queue refuses fails the run.
    PacketQueueInit(&stage->video.video_queue);
    ASSERT_EQ(stage->video.StartEncodeThread(), 1);
    // Once the picture is encoded the thread goes back to the ring, and
    // waits there: nothing more is stored and no end is marked.
    std::vector<uint8_t> bgra(64 * 48 * 4, 0x40);
    VideoFrameDesc d{VARNEK_IMAGE_BGRA, 64, 48, 64 * 4, bgra.data(), int32_t(bgra.size())};
    ASSERT_EQ(PushVideo(&stage->video, &d, 0), 1);
    for (int i = 0; i < 60000 && stage->report.stats.Get(Counter::kPicturesEncoded) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(stage->report.stats.Get(Counter::kPicturesEncoded), 1);

    stage->stop = 1;
    std::atomic<bool> gone{false};
    std::thread teardown([&gone, s = std::move(stage)]() mutable {
        s.reset();
        gone = true;
    });
    for (int i = 0; i < 60000 && !gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gone) {
        teardown.detach();  // it would never be joined
        FAIL() << "the encode thread still waits on the ring";
    }
    teardown.join();
}

}  // namespace
}  // namespace varnek
