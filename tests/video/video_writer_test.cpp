#include "video/video_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mux/packet_queue.h"
#include "platform/debug_output.h"
#include "setup/start_helpers.h"
#include "support/asleep_watch.h"
#include "support/lone_stage.h"

namespace varnek {
namespace {

struct Pacing {
    test::LoneStages inst;
    int sleeps = 0;
    Pacing(int64_t video_us, int64_t audio_us) {
        inst.snapshot.has_audio = 1;
        inst.running = 1;
        inst.output.Streams().SetClock(StreamId::kVideo, video_us);
        inst.output.Streams().SetClock(StreamId::kAudio, audio_us);
    }
    // Each wait lets the audio clock advance by step (0: it stays).
    bool Run(int64_t step, int max_sleeps = 1000) {
        return inst.output.Streams().Pace(StreamId::kVideo, [&](uint64_t) {
            ++sleeps;
            inst.output.Streams().SetClock(StreamId::kAudio, inst.output.Streams().Clock(StreamId::kAudio) + step);
            if (sleeps == max_sleeps) inst.audio.run.eos = 1;
        });
    }
};

TEST(VideoWriterPacing, WaitsOnlyWhileVideoLeadsByMoreThanOneSecond) {
    struct Case {
        int64_t video, audio, step;
        int sleeps;
    } cases[] = {
        {1000000, 0, 0, 0},             // exactly one second ahead: no wait
        {1000001, 0, 1, 1},             // one microsecond more: waits until back within a second
        {5000000, 0, 1000000, 4},       // audio catches up a second per wait
        {0, 90000000, 0, 0},            // audio ahead: never a wait
        {INT64_MAX, INT64_MIN, 0, 50},  // no overflow in the difference; ends by audio_eos
    };
    for (const Case& c : cases) {
        Pacing p(c.video, c.audio);
        EXPECT_TRUE(p.Run(c.step, 50));
        EXPECT_EQ(p.sleeps, c.sleeps) << c.video << " vs " << c.audio;
    }
}

TEST(VideoWriterPacing, EndsOnTheFlagsInTheirOrder) {
    {
        Pacing p(3000000, 0);
        p.inst.audio.run.eos = 1;
        EXPECT_TRUE(p.Run(0));
        EXPECT_EQ(p.sleeps, 0);
    }
    {
        Pacing p(3000000, 0);
        p.inst.running = 0;
        EXPECT_TRUE(p.Run(0));
        EXPECT_EQ(p.sleeps, 0);
    }
    {
        // stop ends the thread, not just the wait; it is seen before running.
        Pacing p(3000000, 0);
        p.inst.running = 0;
        p.inst.stop = 1;
        EXPECT_FALSE(p.Run(0));
    }
    {
        // Audio gone from the instance while waiting: pacing ends.
        Pacing p(3000000, 0);
        EXPECT_TRUE(p.inst.output.Streams().Pace(StreamId::kVideo, [&](uint64_t) {
            p.inst.snapshot.has_audio = 0;
            ++p.sleeps;
        }));
        EXPECT_EQ(p.sleeps, 1);
    }
}

// Sleeps of the calling thread so far.
long VoluntarySwitches() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_nvcsw;
}

// On the run's own signal: the writer sleeps through its wait (it used to
// wake every 20 ms), a change that leaves the video more than a second ahead
// keeps it waiting, and each event that can end the pacing ends it at once
// (seen in the threads' states, which a crowded machine does not change).
TEST(VideoWriterPacing, EachEventEndsTheRealWaitAtOnce) {
    struct Case {
        const char* what;
        void (*event)(test::LoneStages&);
        bool result;
    } cases[] = {
        {"audio clock back within a second",
         [](test::LoneStages& i) { i.output.Streams().SetClock(StreamId::kAudio, 2000000); }, true},
        {"audio end", [](test::LoneStages& i) { i.audio.run.eos = 1; }, true},
        {"failure", [](test::LoneStages& i) { i.running = 0; }, true},
        {"stop", [](test::LoneStages& i) { i.stop = 1; }, false},
    };
    for (const Case& c : cases) {
        long looks = 0, all_asleep = 0;
        for (int run = 0; run < 5; ++run) {
            Pacing p(3000000, 0);
            std::atomic<bool> returned{false}, after_event{false};
            bool result = !c.result;
            long sleeps = 0;
            std::thread writer([&] {
                const long before = VoluntarySwitches();
                result = p.inst.output.Streams().Pace(StreamId::kVideo);
                sleeps = VoluntarySwitches() - before;
                returned = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            p.inst.output.Streams().SetClock(StreamId::kAudio, 1000000);  // still two seconds behind
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_FALSE(returned) << c.what;
            {
                // From the event to the wait's end: a writer that slept to
                // its next step left every thread asleep until then.
                test::AsleepWatch watch([&] { return after_event && !returned; });
                after_event = true;
                c.event(p.inst);
                writer.join();
                looks += watch.looks();
                all_asleep += watch.all_asleep();
            }
            EXPECT_EQ(result, c.result) << c.what;
            EXPECT_LT(sleeps, 5) << c.what;  // 120 ms in 20 ms steps: 6 or more
        }
        EXPECT_LE(all_asleep, looks / 10 + 5)
            << c.what << ": " << all_asleep << " of " << looks << " looks after the event found every thread asleep";
    }
}

}  // namespace
}  // namespace varnek

namespace varnek {
namespace {

// A container with one video stream and packets whose payload is opaque to
// the muxer: enough to watch the writer, no encoder needed.
class WriterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.File(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mkv");
        ASSERT_GE(inst_.output.Allocate("matroska", path_.c_str()), 0);
        AVStream* st = avformat_new_stream(inst_.output.ctx(), nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_MPEG4;
        st->codecpar->width = 64;
        st->codecpar->height = 48;
        st->time_base = AVRational{1, 25};
        ASSERT_GE(avio_open(&inst_.output.ctx()->pb, path_.c_str(), AVIO_FLAG_WRITE), 0);
        ASSERT_GE(avformat_write_header(inst_.output.ctx(), nullptr), 0);
        PacketQueueInit(&inst_.video.video_queue);
        inst_.snapshot.has_video = 1;
        inst_.running = 1;
    }
    void TearDown() override {
        PacketQueueDestroy(&inst_.video.video_queue);
        if (inst_.output.ctx()) {
            avio_closep(&inst_.output.ctx()->pb);
            inst_.output.Release();
        }
    }
    // pts and dts in the stream's time base as the muxer left it.
    void Queue(int64_t ts) {
        AVPacket* p = av_packet_alloc();
        ASSERT_EQ(av_new_packet(p, 32), 0);
        std::memset(p->data, 0x11, 32);
        p->pts = p->dts = ts;
        p->duration = 1;
        p->flags = AV_PKT_FLAG_KEY;
        ASSERT_EQ(PacketQueuePut(&inst_.video.video_queue, p), kOk);
        av_packet_free(&p);
    }
    int64_t TbToUs(int64_t ts) const {
        return av_rescale_q(ts, inst_.output.ctx()->streams[0]->time_base, AV_TIME_BASE_Q);
    }
    int CountWrittenPackets() {
        av_write_trailer(inst_.output.ctx());
        avio_closep(&inst_.output.ctx()->pb);
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, path_.c_str(), nullptr, nullptr) < 0) return -1;
        AVPacket* p = av_packet_alloc();
        int n = 0;
        while (av_read_frame(in, p) >= 0) {
            ++n;
            av_packet_unref(p);
        }
        av_packet_free(&p);
        avformat_close_input(&in);
        return n;
    }

    test::LoneVideoStage inst_;
    test::TempDir dir_;  // of its own: suites of other builds may run at the same time
    std::string path_;
};

TEST_F(WriterFixture, WritesEveryPacketOnceTheEncoderIsDrained) {
    for (int i = 0; i < 10; ++i) Queue(i * 40);
    inst_.video.run.eos = 1;
    std::thread writer(ThreadWriteVideo, &inst_.video);
    // The end mark alone does not end it: drained packets may still come.
    Queue(400);
    inst_.video.run.flushed = 1;
    writer.join();
    EXPECT_EQ(inst_.video.run.done, 1);
    EXPECT_EQ(inst_.running, 1);
    EXPECT_EQ(inst_.video.video_queue.nb_packets, 0);
    EXPECT_EQ(inst_.output.Streams().Clock(StreamId::kVideo), TbToUs(400));
    EXPECT_EQ(CountWrittenPackets(), 11);
}

TEST_F(WriterFixture, StopLeavesTheQueueAsItIs) {
    for (int i = 0; i < 5; ++i) Queue(i * 40);
    inst_.stop = 1;
    ThreadWriteVideo(&inst_.video);
    EXPECT_EQ(inst_.video.run.done, 1);
    EXPECT_EQ(inst_.video.video_queue.nb_packets, 5);
}

TEST_F(WriterFixture, AFailedWriteClearsRunning) {
    std::vector<std::string> traces;
    SetDebugOutputSinkForTesting([&](const char* t) { traces.emplace_back(t); });
    Queue(80);
    Queue(40);  // going backwards: the muxer refuses it
    ThreadWriteVideo(&inst_.video);
    SetDebugOutputSinkForTesting({});
    EXPECT_EQ(inst_.running, 0);
    EXPECT_EQ(inst_.video.run.done, 1);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "success_upload failed! line:1959");
}

// An early failure ends the stream as the normal exit does: without done
// apiEncodeIsDone never answers 1.
TEST_F(WriterFixture, NoVideoStreamIsAFailureThatEndsTheStream) {
    inst_.output.ctx()->streams[0]->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    std::vector<std::string> traces;
    SetDebugOutputSinkForTesting([&](const char* t) { traces.emplace_back(t); });
    ThreadWriteVideo(&inst_.video);
    SetDebugOutputSinkForTesting({});
    inst_.output.ctx()->streams[0]->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    EXPECT_EQ(inst_.running, 0);
    EXPECT_EQ(inst_.video.run.done, 1);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "success_upload failed! line:1900");
}

}  // namespace
}  // namespace varnek
