#include "video/encode_thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lone_stage.h"
#include "platform/debug_output.h"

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

}  // namespace
}  // namespace varnek
