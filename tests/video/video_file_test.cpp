// Whole video runs through the C interface, read back from the written file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/debug_output.h"
#include "setup/start_helpers.h"
#include "support/picture_decode.h"
#include "support/picture_pattern.h"
#include "varnek/varnek.h"
#include "video/picture_ring.h"

namespace varnek {
namespace {

using test::Yuv420;

struct RunSetup {
    const char* name;
    int in_w = 640, in_h = 480;
    int32_t in_code = VARNEK_IMAGE_BGRA;  // configured input format and per-picture code
    int out_w = 640, out_h = 480;
    AVPixelFormat out_fmt = AV_PIX_FMT_YUV420P;
    int push_mode = 0;
};

void PrintTo(const RunSetup& s, std::ostream* os) { *os << s.name; }

// Pictures of one input format and the planar picture each should decode to.
struct HostPicture {
    VideoFrameDesc desc{};
    std::vector<uint8_t> bytes;
    Yuv420 expected;
};

HostPicture MakePicture(int32_t code, int w, int h, int index, int out_w, int out_h) {
    HostPicture p;
    auto bgra = test::BgraPattern(w, h, index);
    if (code == VARNEK_IMAGE_BGRA) {
        p.bytes = bgra;
        p.expected = test::ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, w, h, 0, out_w, out_h);
    } else {
        const AVPixelFormat fmt = code == VARNEK_IMAGE_NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        p.expected = test::ToYuv420(bgra.data(), AV_PIX_FMT_BGRA, w, h, 0, w, h);
        p.bytes = test::PackYuv(p.expected, fmt);
    }
    p.desc = VideoFrameDesc{code, w, h, code == VARNEK_IMAGE_BGRA ? w * 4 : w, p.bytes.data(), int32_t(p.bytes.size())};
    return p;
}

class Recording {
public:
    // configure runs before the start, for what the setters do not reach.
    explicit Recording(const RunSetup& s, double fps = 25, const char* ext = ".mp4",
                       const std::function<void(VarnekHandle)>& configure = {})
        : path_(dir_.File(std::string(s.name) + ext)) {
        h_ = apiEncoderCreate();
        EXPECT_EQ(apiEncoderSetImageSize(h_, s.in_w, s.in_h), 1);
        EXPECT_EQ(apiEncoderSetImageFormat(h_, s.in_code), 1);
        EXPECT_EQ(apiEncoderSetOutputSize(h_, s.out_w, s.out_h), 1);
        EXPECT_EQ(apiEncoderSetOutputPath(h_, path_.c_str()), 1);
        EXPECT_EQ(apiEncoderSetFps(h_, fps), 1);
        EXPECT_EQ(apiEncoderSetVideoBitrate(h_, 3000), 1);
        EXPECT_EQ(apiEncoderSetVideoPktPushMode(h_, s.push_mode), 1);
        FromHandle(h_)->config.out_pix_fmt = s.out_fmt;
        if (configure) configure(h_);
        started_ = apiEncoderEncode(h_);
    }
    ~Recording() {
        if (h_) apiEncoderClose(h_);
    }
    bool Started() const { return started_ == 1; }
    int32_t Push(const HostPicture& p, int64_t ms) { return apiEncoderPushVideo(h_, &p.desc, ms); }
    EncoderInstance* Inst() { return FromHandle(h_); }
    VarnekHandle Handle() { return h_; }

    // Marks the end, waits for the writer and closes; then reads the file.
    test::DecodedVideo Finish() {
        EXPECT_EQ(apiEncodePushVideoTrailer(h_), 1);
        for (int i = 0; i < 6000 && apiEncodeIsDone(h_) != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(apiEncodeIsDone(h_), 1);
        EXPECT_EQ(apiEncoderClose(h_), 1);
        h_ = nullptr;
        return test::DecodeVideoFile(path_);
    }

private:
    test::TempDir dir_;  // of its own: suites of other builds may run at the same time
    std::string path_;
    VarnekHandle h_ = nullptr;
    int32_t started_ = 0;
};

// Every decoded frame k shows picture want[k] and lies k frames from the start.
void ExpectFrames(const test::DecodedVideo& got, const std::vector<const Yuv420*>& want, int frame_ms = 40) {
    ASSERT_TRUE(got.opened);
    ASSERT_EQ(got.frames.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        const auto psnr = test::ComparePictures(got.frames[k], *want[k]);
        EXPECT_GE(psnr.y, 30.0) << "frame " << k;
        EXPECT_GE(psnr.u, 30.0) << "frame " << k;
        EXPECT_GE(psnr.v, 30.0) << "frame " << k;
        EXPECT_EQ(got.PtsMs(k), int64_t(k) * frame_ms) << "frame " << k;
    }
}

class VideoFile : public ::testing::TestWithParam<RunSetup> {};

// 50 pictures 40 ms apart at 25 frames per second: 50 frames, each the
// picture pushed for it, the last ones included.
TEST_P(VideoFile, EveryPushedPictureReachesTheFile) {
    const RunSetup& s = GetParam();
    Recording rec(s);
    ASSERT_TRUE(rec.Started());
    EXPECT_EQ(rec.Inst()->snapshot.out_pix_fmt, s.out_fmt);  // the encoder kept the format asked for
    std::vector<HostPicture> pics;
    for (int i = 0; i < 50; ++i) pics.push_back(MakePicture(s.in_code, s.in_w, s.in_h, i, s.out_w, s.out_h));
    std::vector<const Yuv420*> want;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(rec.Push(pics[i], i * 40), 1) << i;
        want.push_back(&pics[i].expected);
    }
    ExpectFrames(rec.Finish(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, VideoFile,
    ::testing::Values(RunSetup{"Bgra"},
                      RunSetup{"BgraAsync", 640, 480, VARNEK_IMAGE_BGRA, 640, 480, AV_PIX_FMT_YUV420P, 1},
                      RunSetup{"BgraToNv12", 640, 480, VARNEK_IMAGE_BGRA, 640, 480, AV_PIX_FMT_NV12, 0},
                      RunSetup{"BgraToNv12Async", 640, 480, VARNEK_IMAGE_BGRA, 640, 480, AV_PIX_FMT_NV12, 1},
                      RunSetup{"Scaled", 800, 600, VARNEK_IMAGE_BGRA, 640, 360, AV_PIX_FMT_YUV420P, 0},
                      RunSetup{"Yuv420pCopy", 640, 480, VARNEK_IMAGE_YUV420P, 640, 480, AV_PIX_FMT_YUV420P, 1},
                      RunSetup{"Nv12Copy", 640, 480, VARNEK_IMAGE_NV12, 640, 480, AV_PIX_FMT_NV12, 0},
                      RunSetup{"OddSource", 321, 241, VARNEK_IMAGE_BGRA, 320, 240, AV_PIX_FMT_YUV420P, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// In push mode 1, pictures at the output size are converted by the push and
// the others by the encode thread: both kinds, in turn, in order.
TEST(VideoFileSizeChange, ScalerFollowsThePictures) {
    const struct {
        const char* name;
        int out_h;
        bool alternate;  // else 20 pictures of the input size, then 20 smaller
    } cases[] = {{"SizeChange", 360, false}, {"SizeAlternates", 480, true}};
    for (const auto& c : cases) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (mode ? "Async" : ""));
            RunSetup s{c.name, 640, 480, VARNEK_IMAGE_BGRA, 640, c.out_h, AV_PIX_FMT_YUV420P, mode};
            Recording rec(s);
            ASSERT_TRUE(rec.Started());
            std::vector<HostPicture> pics;
            std::vector<const Yuv420*> want;
            for (int i = 0; i < 40; ++i) {
                const bool first = c.alternate ? i % 2 == 0 : i < 20;
                pics.push_back(MakePicture(VARNEK_IMAGE_BGRA, first ? 640 : 480, first ? 480 : 360, i, 640, c.out_h));
            }
            for (int i = 0; i < 40; ++i) {
                ASSERT_EQ(rec.Push(pics[i], i * 40), 1) << i;
                want.push_back(&pics[i].expected);
            }
            ExpectFrames(rec.Finish(), want);
        }
    }
}

class VideoFilePacing : public ::testing::TestWithParam<int> {};

// The capture times decide how many frames each picture fills, whichever
// thread encodes: push mode 1 stores a repeated picture once and the encode
// thread gives it all its frames.
TEST_P(VideoFilePacing, DropsAndRepeatsShowInTheFile) {
    RunSetup s{GetParam() == 1 ? "PacingAsync" : "Pacing"};
    s.push_mode = GetParam();
    Recording rec(s);
    ASSERT_TRUE(rec.Started());
    const struct {
        int64_t ms;
        int copies;
    } pushes[] = {
        {1000, 26},                        // late first picture: every frame up to it
        {1040, 1},  {1120, 2},             // two frames late: repeated
        {1120, 1},                         // same time again: still within the drop line
        {1116, 0},                         // 1.1 frames early: dropped
        {1160, 1},  {1244, 1},             // 1.1 frames late: one copy
        {1300, 2},  {1000000000000LL, 0},  // more frames than fit 32 bits: dropped
        {1340, 1},
    };
    std::vector<HostPicture> pics;
    for (size_t i = 0; i < std::size(pushes); ++i)
        pics.push_back(MakePicture(VARNEK_IMAGE_BGRA, 640, 480, int(i), 640, 480));
    std::vector<const Yuv420*> want;
    for (size_t i = 0; i < std::size(pushes); ++i) {
        ASSERT_EQ(rec.Push(pics[i], pushes[i].ms), 1);
        for (int c = 0; c < pushes[i].copies; ++c) want.push_back(&pics[i].expected);
        EXPECT_EQ(rec.Inst()->video->FramesPushed(), int64_t(want.size())) << "push " << i;
    }
    ExpectFrames(rec.Finish(), want);
}

INSTANTIATE_TEST_SUITE_P(PushModes, VideoFilePacing, ::testing::Values(0, 1),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// Push mode 1 hands pictures already in the output's format (BGRA converted
// on the way in, or planar pushed so) to the encoder in their ring slots. A
// frame-threaded lossless encoder holds several at once and lets them go on
// its own threads: each frame still shows its own picture, so no slot went
// back to the host while the encoder read it.
TEST(VideoFileLentSlots, AnEncoderHoldingPicturesReadsEachFromItsOwnSlot) {
    for (int32_t code : {VARNEK_IMAGE_BGRA, VARNEK_IMAGE_YUV420P}) {
        SCOPED_TRACE(code);
        RunSetup s{code == VARNEK_IMAGE_BGRA ? "LentConverted" : "LentAsPushed", 320, 240, code, 320, 240,
                   AV_PIX_FMT_YUV420P, 1};
        Recording rec(s, 25, ".avi", [](VarnekHandle h) {
            EXPECT_EQ(apiEncoderSetVideoCodec(h, "ffvhuff"), 1);
            EXPECT_EQ(SetCodecOption(&FromHandle(h)->config, "threads", "4"), 1);
        });
        ASSERT_TRUE(rec.Started());
        std::vector<HostPicture> pics;
        for (int i = 0; i < 60; ++i) pics.push_back(MakePicture(code, 320, 240, i, 320, 240));
        std::vector<const Yuv420*> want;
        for (int i = 0; i < 60; ++i) {
            ASSERT_EQ(rec.Push(pics[i], i * 40), 1) << i;
            want.push_back(&pics[i].expected);
        }
        const test::DecodedVideo got = rec.Finish();
        EXPECT_EQ(got.codec, "ffvhuff");
        ExpectFrames(got, want);
    }
}

TEST(VideoFileFailure, NoPictureAfterTheDrain) {
    RunSetup s{"AfterDrain"};
    Recording rec(s);
    ASSERT_TRUE(rec.Started());
    const HostPicture pic = MakePicture(VARNEK_IMAGE_BGRA, 640, 480, 0, 640, 480);
    ASSERT_EQ(rec.Push(pic, 0), 1);
    ASSERT_EQ(apiEncodePushVideoTrailer(rec.Handle()), 1);
    // The encoder has given its last packet; a late picture is refused.
    EXPECT_EQ(rec.Push(pic, 40), Fail(2461, kInvalid));
    ASSERT_EQ(apiEncodePushVideoTrailer(rec.Handle()), 1);  // a second mark changes nothing
    const test::DecodedVideo got = rec.Finish();
    EXPECT_EQ(got.frames.size(), 1u);
}

// The end of the video may be marked from another host thread while the
// pushing thread is inside the encoder: the two take turns on it, and every
// picture taken before the drain reaches the file.
TEST(VideoFileEnd, TrailerFromAnotherThreadWhilePushing) {
    RunSetup s{"TrailerElsewhere", 320, 240, VARNEK_IMAGE_BGRA, 320, 240};
    Recording rec(s);
    ASSERT_TRUE(rec.Started());
    const HostPicture pic = MakePicture(VARNEK_IMAGE_BGRA, 320, 240, 0, 320, 240);
    std::thread control([&] {
        while (rec.Inst()->video->FramesPushed() < 30) std::this_thread::yield();
        EXPECT_EQ(apiEncodePushVideoTrailer(rec.Handle()), 1);
    });
    int accepted = 0;
    int32_t r = 1;
    for (int i = 0; i < 3000 && r == 1; ++i) {
        r = rec.Push(pic, i * 40);
        if (r == 1) ++accepted;
    }
    control.join();
    EXPECT_EQ(r, Fail(2461, kInvalid));  // refused only once the encoder is drained
    const test::DecodedVideo got = rec.Finish();
    ASSERT_TRUE(got.opened);
    EXPECT_EQ(got.frames.size(), size_t(accepted));
}

TEST(VideoFileFailure, AFailedEncodeThreadStopsTheRun) {
    std::mutex m;
    std::vector<std::string> traces;
    SetDebugOutputSinkForTesting([&](const char* t) {
        std::lock_guard<std::mutex> lock(m);
        traces.emplace_back(t);
    });
    {
        RunSetup s{"ThreadFailure", 640, 480, VARNEK_IMAGE_YUV420P, 640, 480, AV_PIX_FMT_YUV420P, 1};
        Recording rec(s);
        ASSERT_TRUE(rec.Started());
        // One byte short of a direct copy, stored past the push's checks:
        // refused on the encode thread.
        PictureRing* ring = rec.Inst()->video->Ring();
        const int32_t fields[6] = {VARNEK_IMAGE_YUV420P, 640, 480, 640, 0, 640 * 480 * 3 / 2 - 1};
        std::vector<uint8_t> pixels(fields[5], 0x80);
        PictureRing::Store slot = ring->Reserve();
        ASSERT_TRUE(slot);
        ASSERT_TRUE(slot.Write(0, fields, sizeof fields));
        ASSERT_TRUE(slot.Write(sizeof fields, pixels.data(), static_cast<int64_t>(pixels.size())));
        ASSERT_TRUE(slot.Publish(1));
        HostPicture good = MakePicture(VARNEK_IMAGE_YUV420P, 640, 480, 0, 640, 480);
        int32_t r = 1;
        for (int i = 1; i < 6000 && r == 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r = rec.Push(good, i * 40);
        }
        EXPECT_EQ(r, Fail(2363, kFailed));
        EXPECT_EQ(rec.Inst()->running, 0);
        // The writer ends too, so the host's completion poll is answered.
        for (int i = 0; i < 6000 && apiEncodeIsDone(rec.Handle()) != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(apiEncodeIsDone(rec.Handle()), 1);
    }
    SetDebugOutputSinkForTesting({});
    EXPECT_NE(std::find(traces.begin(), traces.end(), "success_upload failed! line:1833"), traces.end());
}

}  // namespace
}  // namespace varnek
