#include "video/video_ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "support/lone_stage.h"
#include "base/result.h"
#include "mux/packet_queue.h"
#include "platform/debug_output.h"
#include "support/picture_pattern.h"
#include "video/encode_thread.h"
#include "video/picture_conversion.h"
#include "video/picture_ring.h"

namespace varnek {
namespace {

TEST(VideoPacing, CopiesPerPicture) {
    struct Case {
        double fps;
        int64_t microtime, frames_pushed;
        int32_t copies;
    } cases[] = {
        {25, 0, 0, 1},      // first picture at 0
        {25, 40, 1, 1},     // on time
        {25, 120, 2, 2},    // difference 2.0: repeated
        {25, 300, 10, 0},   // difference -1.5: dropped
        {25, 44, 1, 1},     // difference exactly 1.1: one copy
        {25, 116, 5, 0},    // difference exactly -1.1: dropped
        {25, 120, 5, 1},    // difference -1.0: kept once
        {25, 1000, 0, 26},  // a first picture stamped late fills every frame up to it
        {25, 160, 2, 3},    // difference 3.0
        {25, 140, 2, 3},    // difference 2.5 rounds up
        {30, 1000000000000LL, 0, 0},  // more copies than int32 holds: dropped
        {0, 0, 0, 1},       // no frame rate: every picture once
        {0, 5000, 7, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PacingCopies(c.fps, c.microtime, c.frames_pushed), c.copies)
            << c.fps << " fps, " << c.microtime << " ms, " << c.frames_pushed << " pushed";
}

TEST(PictureRingSizing, OnePackedInputPictureAndThirtySeconds) {
    struct Case {
        AVPixelFormat fmt;
        int w, h;
        double fps;
        int32_t slot_size, slot_count;
    } cases[] = {
        {AV_PIX_FMT_BGRA, 640, 480, 25, 640 * 480 * 4 + 24, 750},
        {AV_PIX_FMT_RGBA, 640, 480, 25, 640 * 480 * 4 + 24, 750},
        {AV_PIX_FMT_NV12, 640, 480, 29.97, 640 * 480 * 3 / 2 + 24, 899},
        {AV_PIX_FMT_YUV420P, 640, 480, 25, 640 * 480 * 3 / 2 + 24, 750},
        // Odd sizes: chroma rows and columns round up.
        {AV_PIX_FMT_YUV420P, 321, 241, 25, 321 * 241 + 2 * 161 * 121 + 24, 750},
        // 30 s of 720p BGRA would be 3.3 GB: as many slots as INT32_MAX bytes hold.
        {AV_PIX_FMT_BGRA, 1280, 720, 30, 1280 * 720 * 4 + 24, int32_t(INT32_MAX / (1280 * 720 * 4 + 24))},
        {AV_PIX_FMT_BGRA, 640, 480, 0.02, 640 * 480 * 4 + 24, 0},
    };
    for (const Case& c : cases) {
        test::LoneVideoStage inst;
        inst.snapshot.src_pix_fmt = c.fmt;
        inst.snapshot.src_width = c.w;
        inst.snapshot.src_height = c.h;
        inst.snapshot.fps = c.fps;
        int32_t size = -1, count = -1;
        EXPECT_EQ(PictureRingGeometry(&inst.video, &size, &count), 1);
        EXPECT_EQ(size, c.slot_size) << c.w << "x" << c.h;
        EXPECT_EQ(count, c.slot_count) << c.w << "x" << c.h;
        EXPECT_LE(int64_t{size} * count, std::numeric_limits<int32_t>::max());
    }
    test::LoneVideoStage none;
    none.snapshot.src_width = 0;
    int32_t size = -1, count = -1;
    EXPECT_EQ(PictureRingGeometry(&none.video, &size, &count), VARNEK_ERR_FRAME_RING);
}

// An instance that is running in push mode 1 without a container: only the
// ring side of the ingest is reached.
struct RingIngest {
    test::LoneVideoStage inst;
    explicit RingIngest(int slots, int src_w = 64, int src_h = 48, int out_w = 64, int out_h = 48) {
        inst.snapshot.src_pix_fmt = AV_PIX_FMT_BGRA;
        inst.snapshot.src_width = src_w;
        inst.snapshot.src_height = src_h;
        inst.snapshot.out_width = out_w;
        inst.snapshot.out_height = out_h;
        inst.snapshot.out_pix_fmt = AV_PIX_FMT_YUV420P;
        inst.snapshot.fps = 25;
        inst.config.fps = 25;  // the pacing reads the live rate
        inst.running = 1;
        inst.snapshot.push_mode = 1;
        EXPECT_EQ(AllocPackedPicture(&inst.video.enc_frame, AV_PIX_FMT_YUV420P, out_w, out_h, kEncoderPictureFailures), 1);
        int32_t size, count;
        PictureRingGeometry(&inst.video, &size, &count);
        inst.video.picture_ring = PictureRing::Create(size, slots);
    }
    PictureRing& Ring() { return *inst.video.picture_ring; }
    // What push mode 0 makes of the picture: the encoder picture's bytes.
    std::vector<uint8_t> Converted(const VideoFrameDesc& d) {
        EXPECT_EQ(SwscalePicture_Varnek(&inst.video, &d), kOk);
        const PackedPicture& pic = inst.video.enc_frame;
        return std::vector<uint8_t>(pic.block, pic.block + pic.block_size);
    }
    // The oldest slot taken back out (descriptor fields and pixel bytes),
    // with its repeat count; empty when nothing is stored.
    std::vector<uint8_t> Take(int32_t* repeats = nullptr) {
        if (Ring().Count() == 0) return {};
        PictureRing::Picture pic;
        if (Ring().Take(&pic) != PictureRing::Taken::kPicture) return {};
        if (repeats) *repeats = pic.repeats();
        return std::vector<uint8_t>(pic.data(), pic.data() + Ring().slot_size());
    }
};

int32_t Field(const std::vector<uint8_t>& slot, int i) {
    int32_t v;
    std::memcpy(&v, slot.data() + 4 * i, 4);
    return v;
}

// Each picture is stored once, with the number of frames the pacing gives
// it. A full ring drops the picture with all of them and leaves the
// timeline where it was, so that the next picture stored fills the gap.
TEST(RingIngest, StoresEachPictureOnceWithItsCopies) {
    std::vector<std::string> traces;
    SetDebugOutputSinkForTesting([&](const char* t) { traces.emplace_back(t); });
    RingIngest r(2);
    auto bgra = test::BgraPattern(64, 48, 1);
    VideoFrameDesc d{1005, 64, 48, 256, bgra.data(), int32_t(bgra.size())};
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), kOk);
    EXPECT_EQ(r.inst.video.frames_pushed, 1);
    // Difference 3: one slot, three frames.
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 120), kOk);
    EXPECT_EQ(r.inst.video.frames_pushed, 4);
    EXPECT_EQ(r.Ring().Count(), 2);
    // A full ring drops the picture (two frames); the call still succeeds.
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 200), kOk);
    EXPECT_EQ(r.inst.video.frames_pushed, 4);
    EXPECT_EQ(r.Ring().Count(), 2);
    SetDebugOutputSinkForTesting({});
    EXPECT_EQ(traces.back(), "apiLivePushVideo ring full, picture dropped frames_pushed:4\n");
    // Dropped by the pacing: nothing stored, nothing counted.
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), kOk);
    EXPECT_EQ(r.inst.video.frames_pushed, 4);

    // BGRA at the output size goes in converted, as push mode 0 converts
    // it, counted as one pass over the host's picture.
    EXPECT_EQ(r.Ring().CopiedBytes(), 2 * (kRingSlotHeader + int64_t(bgra.size())));
    int32_t repeats = 0;
    auto slot = r.Take(&repeats);
    ASSERT_FALSE(slot.empty());
    EXPECT_EQ(repeats, 1);
    const auto want = r.Converted(d);
    EXPECT_EQ(Field(slot, 0), VARNEK_IMAGE_YUV420P);
    EXPECT_EQ(Field(slot, 1), 64);
    EXPECT_EQ(Field(slot, 2), 48);
    EXPECT_EQ(Field(slot, 3), 64);
    EXPECT_EQ(Field(slot, 4), kRingSlotConverted);  // no host pointer in the ring
    ASSERT_EQ(Field(slot, 5), int32_t(want.size()));
    EXPECT_EQ(std::memcmp(slot.data() + kRingSlotHeader, want.data(), want.size()), 0);
    // The encode thread's side hands it to the encoder in place, read-only,
    // laid out as the encoder picture, and the slot is released with the
    // frame's last reference; nothing of another size is taken.
    VideoFrameDesc taken{Field(slot, 0), 64, 48, 64, slot.data() + kRingSlotHeader, Field(slot, 5)};
    int released = 0;
    const auto release = [](void* opaque, uint8_t*) { ++*static_cast<int*>(opaque); };
    int32_t result = 0;
    FramePtr frame = FrameOverPacked(&r.inst.video, &taken, release, &released, &result);
    ASSERT_TRUE(frame);
    EXPECT_EQ(result, kOk);
    const AVFrame* ef = r.inst.video.enc_frame.frame.get();
    for (int plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(frame->data[plane] - taken.data, ef->data[plane] - ef->data[0]);
        EXPECT_EQ(frame->linesize[plane], ef->linesize[plane]);
    }
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(av_buffer_is_writable(frame->buf[0]), 0);
    FramePtr held(av_frame_clone(frame.get()));  // as an encoder that holds it back
    frame.reset();
    EXPECT_EQ(released, 0);
    held.reset();
    EXPECT_EQ(released, 1);
    taken.size -= 1;
    EXPECT_FALSE(FrameOverPacked(&r.inst.video, &taken, release, &released, &result));
    EXPECT_EQ(result, VARNEK_ERR_PICTURE_SHORT);
    EXPECT_EQ(released, 1);
    ASSERT_FALSE(r.Take(&repeats).empty());
    EXPECT_EQ(repeats, 3);
    // Room again: the next picture covers the frames of the dropped one.
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 240), kOk);
    EXPECT_EQ(r.inst.video.frames_pushed, 7);
    ASSERT_FALSE(r.Take(&repeats).empty());
    EXPECT_EQ(repeats, 3);
}

// The encode thread lends a converted slot to the encoder. While the
// encoder holds it the host never gets that buffer, and the ring lives on
// until the encoder lets go, even after its owner has dropped it, as the
// close does before it frees the encoder.
TEST(RingIngest, ALentSlotStaysTheEncodersAndKeepsTheRing) {
    RingIngest r(4);
    auto bgra = test::BgraPattern(64, 48, 1);
    VideoFrameDesc d{1005, 64, 48, 256, bgra.data(), int32_t(bgra.size())};
    ASSERT_EQ(PushVideo(&r.inst.video, &d, 0), kOk);
    const auto want = r.Converted(d);
    PictureRing::Picture pic;
    ASSERT_EQ(r.Ring().Take(&pic), PictureRing::Taken::kPicture);
    VideoFrameDesc desc{VARNEK_IMAGE_YUV420P, 64, 48, 64, const_cast<uint8_t*>(pic.data()) + kRingSlotHeader,
                        int32_t(want.size()) - 1};
    int32_t result = 0;
    EXPECT_FALSE(LendToEncoder(&r.inst.video, &pic, desc, &result));
    EXPECT_EQ(result, VARNEK_ERR_PICTURE_SHORT);
    ASSERT_TRUE(pic);  // still the caller's
    desc.size += 1;
    FramePtr frame = LendToEncoder(&r.inst.video, &pic, desc, &result);
    ASSERT_TRUE(frame);
    EXPECT_EQ(result, kOk);
    EXPECT_FALSE(pic);
    EXPECT_EQ(frame->data[0], desc.data);
    FramePtr held(av_frame_clone(frame.get()));  // the encoder's reference
    frame.reset();
    {
        PictureRing::Store other = r.Ring().Reserve();
        ASSERT_TRUE(other);
        EXPECT_NE(other.Area(kRingSlotHeader, 1, 0), held->data[0]);
    }
    std::weak_ptr<PictureRing> ring = r.inst.video.picture_ring;
    r.inst.video.picture_ring.reset();
    EXPECT_FALSE(ring.expired());
    EXPECT_EQ(std::memcmp(held->data[0], want.data(), want.size()), 0);
    held.reset();
    EXPECT_TRUE(ring.expired());
}

TEST(RingIngest, PicturesThatDoNotFitAreRefusedAndOthersStoredAsTheyGo) {
    // Slots sized for 64x48 BGRA.
    RingIngest r(4);
    auto big = test::BgraPattern(64, 49, 0);
    VideoFrameDesc d{1005, 64, 49, 256, big.data(), int32_t(big.size())};
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), VARNEK_ERR_RING_SLOT);
    // A picture push mode 0 would refuse gets its value.
    d = {1003, 64, 48, 0, big.data(), 64 * 48 * 4 + 1};
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), Fail(851, kInvalid));
    d = {1005, 64, 48, 256, nullptr, 256 * 48};
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), VARNEK_ERR_PICTURE_NO_DATA);
    d = {1005, 64, 48, 256, big.data(), -1};
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), VARNEK_ERR_PICTURE_SHORT);
    EXPECT_EQ(r.inst.video.frames_pushed, 0);
    EXPECT_EQ(r.Ring().Count(), 0);

    // Padded rows: converted at the output size, as without the padding...
    auto padded = test::BgraPattern(64, 48, 2, 300);
    const auto packed = test::BgraPattern(64, 48, 2);
    d = {1005, 64, 48, 300, padded.data(), int32_t(padded.size())};
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 0), kOk);
    auto slot = r.Take();
    ASSERT_FALSE(slot.empty());
    VideoFrameDesc unpadded{1005, 64, 48, 256, const_cast<uint8_t*>(packed.data()), int32_t(packed.size())};
    const auto want = r.Converted(unpadded);
    ASSERT_EQ(Field(slot, 5), int32_t(want.size()));
    EXPECT_EQ(std::memcmp(slot.data() + kRingSlotHeader, want.data(), want.size()), 0);
    // ...but a padded picture too short for its last row is not read past.
    d.size = 300 * 47 + 255;
    EXPECT_EQ(PushVideo(&r.inst.video, &d, 40), VARNEK_ERR_PICTURE_SHORT);

    // Pictures the encode thread scales go in as they are (a step the push
    // does not scale: neither 2:1 nor 3:2)...
    RingIngest scaled(4, 64, 48, 40, 30);
    d = {1005, 64, 48, 256, const_cast<uint8_t*>(packed.data()), int32_t(packed.size())};
    EXPECT_EQ(PushVideo(&scaled.inst.video, &d, 0), kOk);
    slot = scaled.Take();
    ASSERT_FALSE(slot.empty());
    EXPECT_EQ(Field(slot, 0), 1005);
    EXPECT_EQ(Field(slot, 3), 256);
    EXPECT_EQ(Field(slot, 4), 0);
    EXPECT_EQ(Field(slot, 5), 64 * 48 * 4);
    EXPECT_EQ(std::memcmp(slot.data() + kRingSlotHeader, packed.data(), packed.size()), 0);
    // ...and a 2:1 step goes in converted and scaled, as the output picture.
    RingIngest halved(4, 64, 48, 32, 24);
    EXPECT_EQ(PushVideo(&halved.inst.video, &d, 0), kOk);
    slot = halved.Take();
    ASSERT_FALSE(slot.empty());
    EXPECT_EQ(Field(slot, 1), 32);
    EXPECT_EQ(Field(slot, 4), kRingSlotConverted);
    EXPECT_EQ(Field(slot, 5), 32 * 24 * 3 / 2);
    // A picture at the output size whose conversion does not fit the slots
    // of a smaller input is refused as the picture would be.
    RingIngest small(4, 16, 12);
    d = {1005, 64, 48, 256, const_cast<uint8_t*>(packed.data()), int32_t(packed.size())};
    EXPECT_EQ(PushVideo(&small.inst.video, &d, 0), VARNEK_ERR_RING_SLOT);
    EXPECT_EQ(small.Ring().Count(), 0);
}

TEST(VideoIngest, RefusesBeforeTouchingThePicture) {
    auto inst = std::make_unique<test::LoneVideoStage>();
    auto bgra = test::BgraPattern(320, 240, 0);
    VideoFrameDesc d{1005, 320, 240, 1280, bgra.data(), int32_t(bgra.size())};
    EXPECT_EQ(PushVideo(&inst->video, nullptr, 0), Fail(2362, kInvalid));
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), Fail(2363, kFailed));
    inst->running = 1;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), Fail(2405, kInvalid));
    // A picture the pacing drops never needs the encoder picture.
    inst->video.frames_pushed = 10;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), kOk);
    inst->video.frames_pushed = 0;
    inst->stop = 1;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), kOk);
    inst->stop = 0;
    // Push mode 0 without a container: converted, then no video stream.
    ASSERT_EQ(AllocPackedPicture(&inst->video.enc_frame, AV_PIX_FMT_YUV420P, 320, 240, kEncoderPictureFailures), 1);
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), Fail(2432, kInvalid));
    d.stride = 1000;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), VARNEK_ERR_PICTURE_STRIDE);
    EXPECT_EQ(inst->video.frames_pushed, 0);
    // A video stream without an encoder context (as with stream copy).
    d.stride = 1280;
    ASSERT_GE(inst->output.Allocate("matroska", nullptr), 0);
    avformat_new_stream(inst->output.ctx(), nullptr)->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), Fail(2435, kInvalid));
    inst->output.Release();
    // A ring that was never made is never reached, whatever push_mode says now.
    inst->config.push_mode = 1;
    d.stride = 1280;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), Fail(2432, kInvalid));
    inst->snapshot.push_mode = 1;
    EXPECT_EQ(PushVideo(&inst->video, &d, 0), Fail(2405, kInvalid));
}

// Fills video_queue with tiny packets as a stalled writer would leave it.
void StuffQueue(test::LoneVideoStage* inst, int packets) {
    PacketQueueInit(&inst->video.video_queue);
    for (int i = 0; i < packets; ++i) {
        AVPacket* p = av_packet_alloc();
        ASSERT_EQ(av_new_packet(p, 16), 0);
        ASSERT_EQ(PacketQueuePut(&inst->video.video_queue, p), kOk);
        av_packet_free(&p);
    }
}

// Counts the back-pressure wait's traces, so that a test acts only once the
// host is really inside the wait, however late its thread got to run.
class WaitSleeps {
public:
    WaitSleeps() {
        SetDebugOutputSinkForTesting([this](const char* t) {
            if (strcmp(t, "apiLivePushVideo Sleep") == 0) ++count_;
        });
    }
    ~WaitSleeps() { SetDebugOutputSinkForTesting({}); }
    bool AwaitFirst() const {
        for (int i = 0; i < 6000 && count_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count_ > 0;
    }
    int count() const { return count_; }

private:
    std::atomic<int> count_{0};
};

TEST(VideoBackPressure, WaitsWhileMoreThanFiveSecondsAreQueued) {
    test::LoneVideoStage inst;
    inst.config.fps = 25;
    StuffQueue(&inst, 125);
    EXPECT_EQ(WaitForVideoWriter(&inst.video), 0);
    AVPacket* p = av_packet_alloc();
    ASSERT_EQ(av_new_packet(p, 16), 0);
    PacketQueuePut(&inst.video.video_queue, p);
    av_packet_free(&p);

    // 126 queued: the wait lasts until the writer takes one.
    WaitSleeps sleeps;
    std::atomic<int32_t> waits{-1};
    std::thread host([&] { waits = WaitForVideoWriter(&inst.video); });
    EXPECT_TRUE(sleeps.AwaitFirst());
    EXPECT_EQ(waits, -1);
    AVPacket* got = av_packet_alloc();
    PacketQueueGet(&inst.video.video_queue, got);
    av_packet_free(&got);
    host.join();
    EXPECT_GE(waits, 1);
    PacketQueueDestroy(&inst.video.video_queue);
}

// The host wakes at every change of the run, but a wait is traced once,
// whatever it wakes for before its end.
TEST(VideoBackPressure, OneTracePerWait) {
    test::LoneVideoStage inst;
    inst.config.fps = 25;
    StuffQueue(&inst, 130);
    WaitSleeps sleeps;
    std::atomic<int32_t> waits{-1};
    std::thread host([&] { waits = WaitForVideoWriter(&inst.video); });
    EXPECT_TRUE(sleeps.AwaitFirst());
    for (int i = 1; i <= 20; ++i) inst.output.Streams().SetClock(StreamId::kAudio, i);  // nothing the wait looks at
    AVPacket* got = av_packet_alloc();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(waits, -1) << "released with " << inst.video.video_queue.nb_packets << " queued";
        ASSERT_TRUE(PacketQueueGet(&inst.video.video_queue, got));
        av_packet_unref(got);
    }
    av_packet_free(&got);
    host.join();
    EXPECT_GE(waits, 1);
    EXPECT_EQ(sleeps.count(), 1);
    EXPECT_EQ(inst.video.video_queue.nb_packets, 125);
    PacketQueueDestroy(&inst.video.video_queue);
}

TEST(VideoBackPressure, StopEndsTheWait) {
    test::LoneVideoStage inst;
    inst.config.fps = 25;
    StuffQueue(&inst, 200);
    WaitSleeps sleeps;
    std::atomic<int32_t> waits{-1};
    std::thread host([&] { waits = WaitForVideoWriter(&inst.video); });
    EXPECT_TRUE(sleeps.AwaitFirst());
    inst.stop = 1;
    host.join();
    EXPECT_GE(waits, 1);
    EXPECT_EQ(inst.video.video_queue.nb_packets, 200);
    PacketQueueDestroy(&inst.video.video_queue);
}

TEST(VideoBackPressure, NeverHoldsTheHostForGood) {
    // A writer that gave up (a failed container write) takes nothing more,
    // and a rate set to NaN after the start bounds nothing: either way the
    // wait would last until a stop.
    struct Case {
        const char* name;
        double fps;
        int32_t video_done;
    };
    for (const Case& c : {Case{"ended writer", 25, 1}, Case{"NaN rate", std::nan(""), 0}}) {
        test::LoneVideoStage inst;
        inst.config.fps = c.fps;
        inst.video.run.done = c.video_done;
        StuffQueue(&inst, 200);
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            inst.stop = 1;
        });
        const int32_t waits = WaitForVideoWriter(&inst.video);
        returned = true;
        watchdog.join();
        EXPECT_EQ(waits, 0) << c.name;
        PacketQueueDestroy(&inst.video.video_queue);
    }
}

TEST(VideoBackPressure, AudioStarvingReleasesTheHost) {
    test::LoneStages inst;
    inst.config.fps = 25;
    inst.snapshot.has_audio = 1;
    StuffQueue(&inst, 200);
    // No PCM FIFO (audio stream copy) counts as an empty one.
    EXPECT_EQ(WaitForVideoWriter(&inst.video), 0);
    PacketQueueInit(&inst.audio.audio_queue);
    ASSERT_TRUE(inst.audio.pcm.Reset(1 << 20));
    std::vector<uint8_t> pcm(44100 * 2 * 4 - 1);
    av_fifo_write(inst.audio.pcm.first(), pcm.data(), pcm.size());
    EXPECT_EQ(WaitForVideoWriter(&inst.video), 0);
    PacketQueueDestroy(&inst.audio.audio_queue);
    PacketQueueDestroy(&inst.video.video_queue);
}

}  // namespace
}  // namespace varnek
