// End of an encoding: stop, end marks, completion, file size and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/pcm_fifo.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/sleep.h"
#include "setup/start_helpers.h"
#include "support/media_reader.h"

namespace varnek::test {
namespace {

// A null handle is an answer here, not a crash. Stop, the two end marks and close return a
// negative failure value, while the two queries return 0. Negating 0xF6DD4FFE gives 0x0922B002,
// which is site 0x922 (2338) in the high half and category 0xB002 in the low half. The other three
// failures share that category and differ in site, so a host can tell which call refused.
TEST(EndCalls, NullHandles) {
    EXPECT_EQ(apiEncoderStop(nullptr), static_cast<int32_t>(0xF6DD4FFEu));
    EXPECT_EQ(apiEncodePushVideoTrailer(nullptr), static_cast<int32_t>(0xF4514FFEu));
    EXPECT_EQ(apiEncodePushAudioTrailer(nullptr), static_cast<int32_t>(0xF4454FFEu));
    EXPECT_EQ(apiEncodeIsDone(nullptr), 0);
    EXPECT_EQ(apiEncoderGetFileSize(nullptr), 0);
    EXPECT_EQ(apiEncoderClose(nullptr), static_cast<int32_t>(0xF4D44FFEu));
}

// With no writer started there is nothing to wait for, so an instance that has done no work
// already counts as done. Stop is also accepted before a start and can be repeated without
// changing its answer.
TEST(EndCalls, FreshInstance) {
    VarnekHandle h = apiEncoderCreate();
    EXPECT_EQ(apiEncodeIsDone(h), 1);
    EXPECT_EQ(apiEncoderGetFileSize(h), 0);
    EXPECT_EQ(apiEncoderStop(h), 1);
    EXPECT_EQ(apiEncoderStop(h), 1);
    EXPECT_EQ(FromHandle(h)->stop, 1);
    EXPECT_EQ(apiEncoderClose(h), 1);

    h = apiEncoderCreate();  // push mode 1 without a start: no ring to free
    ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, 1), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(EndCalls, EndMarksBeforeTheStartStaySet) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    Video(h, dir.File("e.mkv"));
    EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
    EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EXPECT_TRUE(FromHandle(h)->video->Ended());
    EXPECT_TRUE(FromHandle(h)->audio->Ended());
    EXPECT_EQ(apiEncoderClose(h), 1);
}

// Polls until the test holds (1 ms steps, gives up after a minute).
template <typename Test>
bool Eventually(Test test) {
    for (int i = 0; i < 60000; ++i) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return test();
}

TEST(EndCalls, CompletionFollowsTheStartedWriters) {
    // Each writer ends on its medium's end mark; the encoding is done once
    // every writer that was started has ended, whichever ends first.
    struct Case {
        bool video, audio, video_first;
    };
    for (Case c :
         {Case{true, false, true}, Case{false, true, false}, Case{true, true, true}, Case{true, true, false}}) {
        SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.audio) + "/" + std::to_string(c.video_first));
        TempDir dir;
        VarnekHandle h = apiEncoderCreate();
        EncoderInstance* inst = FromHandle(h);
        ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("d.mkv").c_str()), 1);
        if (c.video) {
            ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
        }
        if (c.audio) {
            ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
        }
        ASSERT_EQ(apiEncoderEncode(h), 1);
        // Both writers start with the encoding and run until their end mark.
        EXPECT_EQ(inst->video->WriterStarted(), c.video);
        EXPECT_EQ(inst->audio->WriterStarted(), c.audio);
        EXPECT_EQ(apiEncodeIsDone(h), 0);
        const auto end_video = [&] {
            EXPECT_EQ(apiEncodePushVideoTrailer(h), 1);
            EXPECT_TRUE(Eventually([&] { return inst->video->Done(); }));
        };
        const auto end_audio = [&] {
            EXPECT_EQ(apiEncodePushAudioTrailer(h), 1);
            EXPECT_TRUE(Eventually([&] { return inst->audio->Done(); }));
        };
        if (c.video_first) {
            end_video();
            EXPECT_EQ(apiEncodeIsDone(h), c.audio ? 0 : 1);  // the audio writer still runs
            if (c.audio) end_audio();
        } else {
            end_audio();
            EXPECT_EQ(apiEncodeIsDone(h), c.video ? 0 : 1);  // the video writer still runs
            if (c.video) end_video();
        }
        EXPECT_EQ(apiEncodeIsDone(h), 1);
        // Close stops and joins the writers before it touches the output.
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

TEST(EndCalls, FileSizeGrowsWhileWritten) {
    TempDir dir;
    const std::string path = dir.File("g.ts");
    VarnekHandle h = apiEncoderCreate();
    Video(h, path);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EncoderInstance* inst = FromHandle(h);
    const int64_t at_start = apiEncoderGetFileSize(h);
    EXPECT_GE(at_start, 0);
    FeedFrames(inst, 20, 0);
    // The muxer's output passes through a buffer in the AVIOContext. Flushing it first brings the
    // bytes on disk level with the reported size, which the comparison with FileSize(path) below
    // depends on.
    avio_flush(inst->output.ctx()->pb);
    const int64_t later = apiEncoderGetFileSize(h);
    EXPECT_GT(later, at_start);
    EXPECT_EQ(later, FileSize(path));
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST(EndCalls, CloseDiscardsQueuedPacketsAndStillWritesTheTrailer) {
    TempDir dir;
    const std::string path = dir.File("q.mkv");
    VarnekHandle h = apiEncoderCreate();
    Video(h, path);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EncoderInstance* inst = FromHandle(h);
    FeedFrames(inst, 3, 0.2);
    for (int i = 0; i < 4; ++i) {
        PacketPtr pkt(av_packet_alloc());
        ASSERT_EQ(av_new_packet(pkt.get(), 1000), 0);
        EXPECT_EQ(inst->video->Queue(pkt.get()), kOk);
        ASSERT_EQ(av_new_packet(pkt.get(), 500), 0);
        EXPECT_EQ(inst->audio->QueueForTests(pkt.get()), kOk);
    }
    EXPECT_EQ(apiEncoderStop(h), 1);
    EXPECT_EQ(apiEncoderClose(h), 1);
    MediaInfo info;
    ASSERT_TRUE(ReadMediaInfo(path, &info));
    EXPECT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(DecodeStream(path, 0).size(), 3u);  // only what was written
    EXPECT_NE(info.duration_us, AV_NOPTS_VALUE);  // the trailer's duration and cues
}

TEST(EndCalls, CloseAfterEveryKindOfPartialStart) {
    TempDir dir;
    // Each stops at a different stage with different things made.
    const auto configs = {
        +[](VarnekHandle h, const TempDir& d) {  // ring, queues, buffers, then no muxer
            // No muxer matches this file extension, so the start fails while choosing the
            // container, before a file could be opened.
            ASSERT_EQ(apiEncoderSetOutputPath(h, d.File("x.nosuchcontainer").c_str()), 1);
            ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
            ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, 1), 1);
            ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 1, 22050, 16), 1);
        },
        +[](VarnekHandle h, const TempDir& d) {  // streams made, then the file cannot open
            // The mp4 muxer does exist, so the start gets further than in the first case and fails
            // only because the directory is missing.
            ASSERT_EQ(apiEncoderSetOutputPath(h, "/nonexistent-varnek-dir/x.mp4"), 1);
            ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
            ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
        },
        +[](VarnekHandle h, const TempDir& d) {  // video opened, audio refused
            ASSERT_EQ(apiEncoderSetOutputPath(h, d.File("x.flv").c_str()), 1);
            ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
            ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
            // The setter accepts the name, and the refusal comes at the start: FFmpeg's Nellymoser
            // encoder takes one channel, and two are configured above.
            ASSERT_EQ(apiEncoderSetAudioCodec(h, "nellymoser"), 1);
        },
        +[](VarnekHandle h, const TempDir& d) {  // everything open, header refused
            ASSERT_EQ(apiEncoderSetOutputPath(h, d.File("x.mp4").c_str()), 1);
            ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
            ASSERT_EQ(apiEncoderSetVideoCodec(h, "xvid"), 1);
            ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
        },
    };
    // The unary plus turns each captureless lambda into a plain function pointer, which gives the
    // braced list a single element type. A new instance per round keeps one failed start from
    // affecting the next.
    for (auto configure : configs) {
        VarnekHandle h = apiEncoderCreate();
        configure(h, dir);
        // Success is exactly 1, so anything below it counts as a refused start. The exact value is
        // left open because it depends on the stage that failed.
        EXPECT_LT(apiEncoderEncode(h), 1);
        // After a failed start the instance must report itself done, or a host that polls for
        // completion would wait forever.
        EXPECT_EQ(apiEncodeIsDone(h), 1);
        // The leak check of the sanitizer build covers what close releases.
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

// The audio writer reads the picture ring's count for its back-pressure
// test; close must not free the ring while that writer can still run. The
// writer is held on the PCM lock, past its stop test, with enough PCM that
// its next pass asks the ring, until close has started waiting for it.
TEST(EndCalls, CloseFreesThePictureRingOnlyAfterTheAudioWriter) {
    TempDir dir;
    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, dir.File("r.mkv").c_str()), 1);
    ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, 1), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h, "pcm_s16le"), 1);
    ASSERT_EQ(apiEncoderEncode(h), 1);
    EncoderInstance* inst = FromHandle(h);

    std::unique_lock<std::mutex> pcm = inst->audio->FifoForTests().Lock();
    // Past the level at which a PCM writer asks the video side.
    const std::vector<uint8_t> block(12 * 2 * 44100, 0);
    ASSERT_TRUE(FifoMakeRoom(inst->audio->FifoForTests().first(), block.size()));
    ASSERT_GE(av_fifo_write(inst->audio->FifoForTests().first(), block.data(), block.size()), 0);
    inst->output.Changes().Notify();  // the writer wakes and blocks on the lock
    SleepMs(100);
    std::thread closer([h] { EXPECT_EQ(apiEncoderClose(h), 1); });
    SleepMs(200);  // close now waits for the audio writer
    pcm.unlock();
    closer.join();
}

}  // namespace
}  // namespace varnek::test
