// The crash-safe setting: its values, the GOP it gives, the periodic flush of
// what muxers hold, and the sync thread.
#include "output/crash_safe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "setup/start_helpers.h"
#include "support/media_reader.h"
#include "support/recording_check.h"

namespace varnek::test {
namespace {

TEST(CrashSafeSetting, ValuesAndRefusals) {
    const struct {
        int32_t value;
        int32_t result;
    } cases[] = {
        {0, VARNEK_OK},     {100, VARNEK_OK},   {1000, VARNEK_OK},
        {10000, VARNEK_OK}, {99, VARNEK_ERR_CRASH_SAFE_INTERVAL}, {10001, VARNEK_ERR_CRASH_SAFE_INTERVAL},
        {1, VARNEK_ERR_CRASH_SAFE_INTERVAL}, {-1, VARNEK_ERR_CRASH_SAFE_INTERVAL},
        {INT32_MIN, VARNEK_ERR_CRASH_SAFE_INTERVAL}, {INT32_MAX, VARNEK_ERR_CRASH_SAFE_INTERVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetCrashSafe(h, 700), VARNEK_OK);
        EXPECT_EQ(apiEncoderSetCrashSafe(h, c.value), c.result);
        // A refused value leaves the last accepted one.
        EXPECT_EQ(FromHandle(h)->config.crash_safe_ms, c.result == VARNEK_OK ? c.value : 700);
        apiEncoderClose(h);
    }
}

TEST(CrashSafeSetting, GopFitsTheIntervalUnlessTheHostSetOne) {
    const struct {
        double fps;
        int32_t interval_ms, default_gop, gop;
    } fits[] = {
        {25, 500, 25, 12}, {25, 1000, 25, 25}, {25, 2000, 25, 25}, {30, 100, 30, 3},
        {29.97, 1000, 29, 29}, {5, 100, 5, 1}, {60, 10000, 60, 60}, {25, 500, 0, 12},
    };
    for (const auto& c : fits) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.interval_ms) + " ms");
        EXPECT_EQ(CrashSafeGop(c.default_gop, c.fps, c.interval_ms), c.gop);
    }

    // Through the start: the encoder's GOP.
    const struct {
        int32_t host_gop, interval_ms, encoder_gop;
    } starts[] = {{0, 0, 25}, {0, 500, 12}, {50, 500, 50}, {0, 5000, 25}};
    for (const auto& c : starts) {
        SCOPED_TRACE(std::to_string(c.host_gop) + " / " + std::to_string(c.interval_ms));
        TempDir dir;
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("g.mp4").c_str()), 1);
        ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
        ASSERT_EQ(apiEncoderSetFps(h, 25), 1);
        if (c.host_gop) {
            ASSERT_EQ(apiEncoderGetGopSize(h, c.host_gop), 1);
        }
        ASSERT_EQ(apiEncoderSetCrashSafe(h, c.interval_ms), 1);
        ASSERT_EQ(apiEncoderEncode(h), 1);
        const StreamEncoder* v = FindStreamEncoder(FromHandle(h), 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->ctx->gop_size, c.encoder_gop);
        apiEncoderClose(h);
    }
}

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

// Muxers that hold data between packets give it to the system at the
// interval's tick, not only when their own limits are reached; the others
// hand each packet over as it is written.
TEST(CrashSafeOutputFlush, WhatTheMuxerHoldsReachesTheFileAtTheTick) {
    TempDir dir;
    RecordTake(dir.path(), {"source.mkv"});
    const struct {
        const char* name;
        bool held_until_tick;
    } cases[] = {{"out.mkv", true}, {"out.ts", false}, {"out.flv", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AVFormatContext* raw = nullptr;
        ASSERT_GE(avformat_open_input(&raw, dir.File("source.mkv").c_str(), nullptr, nullptr), 0);
        std::unique_ptr<AVFormatContext, InputCloser> in(raw);
        const std::string path = dir.File(c.name);
        AVFormatContext* oc = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()), 0);
        OutputContextPtr out(oc);
        const int vi = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        ASSERT_GE(vi, 0);
        AVStream* os = avformat_new_stream(oc, nullptr);
        ASSERT_GE(avcodec_parameters_copy(os->codecpar, in->streams[vi]->codecpar), 0);
        os->codecpar->codec_tag = 0;
        os->time_base = in->streams[vi]->time_base;
        ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);

        CrashSafeOutput safe(1000);
        int av_error = 0;
        AVDictionary* opts = nullptr;
        safe.PrepareHeader(oc, &opts);
        ASSERT_GE(avformat_write_header(oc, &opts), 0);
        av_dict_free(&opts);
        safe.Opened(path);
        ASSERT_EQ(safe.AfterWrite(oc, 0, &av_error), kOk);  // the clock starts
        const int64_t header = FileSize(path);

        // Five pictures, 0.2 s: within the interval and the cluster limit.
        PacketPtr pkt(av_packet_alloc());
        int written = 0;
        while (written < 5 && av_read_frame(in.get(), pkt.get()) >= 0) {
            if (pkt->stream_index != vi) {
                av_packet_unref(pkt.get());
                continue;
            }
            pkt->stream_index = 0;
            av_packet_rescale_ts(pkt.get(), in->streams[vi]->time_base, os->time_base);
            ASSERT_GE(av_write_frame(oc, pkt.get()), 0);
            av_packet_unref(pkt.get());
            ASSERT_EQ(safe.AfterWrite(oc, 100000 * ++written, &av_error), kOk);
        }
        const int64_t before_tick = FileSize(path);
        if (c.held_until_tick) {
            EXPECT_EQ(before_tick, header);
        } else {
            EXPECT_GT(before_tick, header + 1000);
        }
        ASSERT_EQ(safe.AfterWrite(oc, 1000000, &av_error), kOk);
        const int64_t after_tick = FileSize(path);
        if (c.held_until_tick) {
            EXPECT_GT(after_tick, header + 1000);
        }
        EXPECT_EQ(safe.Finish(path, true).failed, FinishStep::kNone);
        // The tick's sync may merge into the last one.
        EXPECT_GE(safe.syncs(), 1);
        EXPECT_FALSE(safe.finished());
    }
}

// A sync the test lets go of: counts its calls and blocks the first one.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
std::atomic<int> g_sync_calls{0};
int GatedSync(int) {
    if (g_sync_calls.fetch_add(1) == 0) {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        g_gate_cv.wait(lock, [] { return g_gate_open; });
    }
    return 0;
}
int FailedSync(int) {
    errno = EIO;
    return -1;
}

TEST(PeriodicSyncThread, RequestsNeverWaitForTheDiskAndCoalesce) {
    TempDir dir;
    const std::string path = dir.File("f");
    { std::ofstream(path) << "data"; }
    PeriodicSync sync(open(path.c_str(), O_RDONLY), GatedSync);
    sync.Request();
    while (g_sync_calls.load() == 0) std::this_thread::yield();
    // The first sync hangs on the disk; further requests still return, and
    // all of them together cost one more sync.
    for (int i = 0; i < 5; ++i) sync.Request();
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    while (g_sync_calls.load() < 2) std::this_thread::yield();
    EXPECT_EQ(sync.Stop(), 0);
    EXPECT_EQ(g_sync_calls.load(), 3);  // the blocked one, the coalesced one, the last one
    EXPECT_EQ(sync.Stop(), 0);
    EXPECT_EQ(g_sync_calls.load(), 3);

    PeriodicSync failing(open(path.c_str(), O_RDONLY), FailedSync);
    EXPECT_EQ(failing.Stop(), EIO);
    PeriodicSync none(-1);
    none.Request();
    EXPECT_EQ(none.Stop(), 0);
    EXPECT_EQ(none.completed(), 0);
}

}  // namespace
}  // namespace varnek::test

namespace varnek::test {
namespace {

// The index goes before the media only when the host asks for it, with or
// without crash safety; every picture is in the file either way.
TEST(FastStart, TheIndexComesFirstOnlyWhenAskedFor) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        const char* name;
        int interval_ms;
        bool fast_start;
        bool index_first;
    } cases[] = {
        {"fs-plain.mp4", 0, false, false},
        {"fs-plain-front.mp4", 0, true, true},
        {"fs-safe.mp4", 1000, false, false},  // indexed in place, after the media
        {"fs-safe-front.mp4", 1000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Take take;
        take.name = c.name;
        take.interval_ms = c.interval_ms;
        take.fast_start = c.fast_start;
        const TakeResult r = RecordTake(dir, take);
        EXPECT_TRUE(r.done);
        const std::vector<std::string> boxes = TopLevelBoxes(dir + c.name);
        EXPECT_TRUE(IsRegularMp4(boxes));
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        ASSERT_NE(moov, boxes.end());
        ASSERT_NE(mdat, boxes.end());
        EXPECT_EQ(moov < mdat, c.index_first);
        const Recording rec = ReadRecording(dir + c.name);
        EXPECT_EQ(rec.frames.size(), static_cast<size_t>(kTakeFrames));
    }
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncoderSetFastStart(h, 2), VARNEK_ERR_FAST_START_VALUE);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

}  // namespace
}  // namespace varnek::test
