/*
 * Drives the exported C functions with a recording component in place of the real RealMedia
 * encoder and compares the calls that reach it. The fixture installs NewRecorder as the factory;
 * apiEncoderEncode then either picks the RealMedia sink, which creates a Recorder and forwards
 * settings, pictures and end marks to it, or takes the FFmpeg path and leaves the log empty. The
 * Recorder's state is static, so it can be read after the component is gone and has to be reset
 * between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "instance/encoder_instance.h"
#include "rmvb/rmvb_encoder.h"
#include "rmvb/rmvb_sink.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {


// Records every call in one log that outlives the component, so that its
// destruction by close shows too.
struct Recorder final : RmvbEncoder {
    static std::vector<std::string> log;
    static std::deque<int> push_results;  // answered in turn, then 1
    // The addresses as passed in, kept for comparison and not read through.
    static std::vector<const uint8_t*> pushed_data;
    static int done;

    // Static state outlives a test, so without this the calls of the one before would still be in
    // the log.
    static void Reset() {
        log.clear();
        push_results.clear();
        pushed_data.clear();
        done = 0;
    }

    ~Recorder() override { log.push_back("destroyed"); }
    int SetOutputPath(const char* path) override {
        log.push_back(std::string("SetOutputPath ") + path);
        return 1;
    }
    int SetVideoSize(int w, int h) override {
        log.push_back("SetVideoSize " + std::to_string(w) + "x" + std::to_string(h));
        return 1;
    }
    void SetVideoFps(float fps) override {
        char b[32];
        snprintf(b, sizeof b, "%.3f", fps);
        log.push_back(std::string("SetVideoFps ") + b);
    }
    void SetAudiences(const char* t) override { log.push_back(std::string("SetAudiences ") + t); }
    void SetPictureQuality(const char* t) override { log.push_back(std::string("SetPictureQuality ") + t); }
    int Encode(int audio, RmvbCallback cb) override {
        log.push_back("Encode " + std::to_string(audio) + (cb ? " callback" : " null"));
        return 1;
    }
    int PushVideoRGBData(uint32_t w, uint32_t h, uint32_t stride, const uint8_t* data) override {
        log.push_back("Push " + std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(stride));
        pushed_data.push_back(data);
        // Scripted answers are used up one per call: with {1, -7} the second call returns -7 and
        // the third 1 again.
        if (push_results.empty()) return 1;
        const int r = push_results.front();
        push_results.pop_front();
        return r;
    }
    void FlushVideo() override { log.push_back("FlushVideo"); }
    void FlushAudio() override { log.push_back("FlushAudio"); }
    int DetectEncodeDone() override {
        log.push_back("DetectEncodeDone");
        return done;
    }
    void Stop() override { log.push_back("Stop"); }
};
std::vector<std::string> Recorder::log;
std::deque<int> Recorder::push_results;
std::vector<const uint8_t*> Recorder::pushed_data;
int Recorder::done = 0;

// Returns a new object that the caller owns; the sink takes it as a unique_ptr.
RmvbEncoder* NewRecorder() { return new Recorder(); }

class RmvbPath : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Reset();
        // The factory has to be in place before an encoding starts, since that is when the
        // component is made.
        previous_ = SetRmvbEncoderFactory(&NewRecorder);
        handle_ = apiEncoderCreate();
        ASSERT_NE(handle_, nullptr);
        inst_ = FromHandle(handle_);
    }
    void TearDown() override {
        // CloseNow leaves handle_ null, so nothing is closed twice. The factory is put back last,
        // so later tests in the same process get the earlier one.
        if (handle_) apiEncoderClose(handle_);
        SetRmvbEncoderFactory(previous_);
    }
    bool RealMediaChosen() const { return dynamic_cast<RmvbSink*>(&inst_->Sink()) != nullptr; }
    void CloseNow() {
        EXPECT_EQ(apiEncoderClose(handle_), 1);
        handle_ = nullptr;
    }

    // Copying at most size - 1 bytes into zeroed memory keeps both texts terminated; a longer text
    // is cut.
    static RmvbEncodeParam Block(const char* audiences, const char* quality, int w, int h, double fps) {
        RmvbEncodeParam p;
        memset(&p, 0, sizeof p);
        strncpy(p.audiences, audiences, sizeof p.audiences - 1);
        strncpy(p.picture_quality, quality, sizeof p.picture_quality - 1);
        p.video_width = w;
        p.video_height = h;
        p.video_fps = fps;
        return p;
    }

    RmvbEncoderFactory previous_ = nullptr;
    VarnekHandle handle_ = nullptr;
    EncoderInstance* inst_ = nullptr;
};

TEST_F(RmvbPath, SecondBlockReplacesTheFirstInPlace) {
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("56k Dial-up", "Normal", 176, 144, 15.0)), 1);
    RmvbEncodeParam* first = inst_->rmvb_param.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(inst_->config.fps, 15.0);

    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "Sharpest", 320, 240, 25.0)), 1);
    // The same address as before: a pointer taken after the first call stays valid and sees the
    // new values.
    EXPECT_EQ(inst_->rmvb_param.get(), first);
    EXPECT_STREQ(first->audiences, "");
    EXPECT_STREQ(first->picture_quality, "Sharpest");
    EXPECT_EQ(first->video_width, 320);
    EXPECT_EQ(first->video_height, 240);
    EXPECT_EQ(first->video_fps, 25.0);
    EXPECT_EQ(inst_->config.fps, 25.0);
}

TEST_F(RmvbPath, UnterminatedTextsAreCutInsideTheirBytes) {
    // Both arrays are then filled to the last byte, leaving no terminating zero. The stored copy
    // must add its own, or strlen would run past the array.
    RmvbEncodeParam p = Block("", "", 320, 240, 25.0);
    memset(p.audiences, 'a', sizeof p.audiences);
    memset(p.picture_quality, 'q', sizeof p.picture_quality);
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, p), 1);
    EXPECT_EQ(strlen(inst_->rmvb_param->audiences), 63u);
    EXPECT_EQ(strlen(inst_->rmvb_param->picture_quality), 63u);
}

TEST_F(RmvbPath, CloseDestroysTheComponentAndReleasesTheBlock) {
    // With and without a component: the block must go either way (ASan sees a leak).
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "", 320, 240, 25.0)), 1);
    // The sink is installed directly, without apiEncoderEncode, so no settings are sent and the
    // destruction is the only entry in the log.
    inst_->UseSink(
        std::make_unique<RmvbSink>(std::unique_ptr<RmvbEncoder>(NewRecorder()), *inst_->video, *inst_->audio));
    CloseNow();
    EXPECT_EQ(Recorder::log, std::vector<std::string>{"destroyed"});

    handle_ = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "", 320, 240, 25.0)), 1);
    CloseNow();
}

TEST_F(RmvbPath, EncodeChoosesThePathAndCallsTheComponentInOrder) {
    struct Case {
        const char* name;
        std::string path;
        const char* codec;
        bool block;
        const char* audiences;
        std::vector<std::string> log;  // empty: the FFmpeg path
    };
    // The FFmpeg path writes its file: into the test process's own directory.
    const std::string tmp = ::testing::TempDir() + "rmvb_path_";
    // An .RA path with the COOK codec selects RealMedia in capitals too and without a block, and
    // then only the path is set before Encode. The same extension with aac goes to FFmpeg. A
    // parameter block selects RealMedia whatever the extension, even .mp4, and an empty audiences
    // text leaves out the SetAudiences call.
    const Case cases[] = {
        {"ra_cook_capitals", tmp + "clip.RA", "COOK", false, "", {"SetOutputPath " + tmp + "clip.RA", "Encode 0 null"}},
        {"ra_aac", tmp + "clip.ra", "aac", false, "", {}},
        {"block_mp4_aac", tmp + "clip.mp4", "aac", true, "256k DSL",
         {"SetOutputPath " + tmp + "clip.mp4", "SetVideoSize 320x240", "SetVideoFps 25.000", "SetAudiences 256k DSL",
          "SetPictureQuality Sharpest", "Encode 0 null"}},
        {"block_empty_audiences", tmp + "clip.rmvb", "aac", true, "",
         {"SetOutputPath " + tmp + "clip.rmvb", "SetVideoSize 320x240", "SetVideoFps 25.000",
          "SetPictureQuality Sharpest", "Encode 0 null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing comes before the reset, because destroying the previous case's component writes
        // to the log. The new handle also needs a new inst_.
        CloseNow();
        Recorder::Reset();
        handle_ = apiEncoderCreate();
        inst_ = FromHandle(handle_);
        ASSERT_EQ(apiEncoderSetOutputPath(handle_, c.path.c_str()), 1);
        ASSERT_EQ(apiEncoderSetAudioCodec(handle_, c.codec), 1);
        if (c.block) {
            ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block(c.audiences, "Sharpest", 320, 240, 25.0)), 1);
        }
        const int32_t r = apiEncoderEncode(handle_);
        EXPECT_EQ(Recorder::log, c.log);
        if (!c.log.empty()) {
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(RealMediaChosen());
            EXPECT_EQ(inst_->running, 1);
            // The component writes the file itself, so there is no muxer context and neither
            // writer is started.
            EXPECT_EQ(inst_->output.ctx(), nullptr);
            EXPECT_FALSE(inst_->video->WriterStarted() || inst_->audio->WriterStarted());
        } else {
            EXPECT_FALSE(RealMediaChosen());
        }
    }
}

TEST_F(RmvbPath, AudioPreparesTheResamplerButTheComponentGetsNoPcm) {
    ASSERT_EQ(apiEncoderSetAudioSrcContext(handle_, 1, 22050, 16), 1);
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "", 320, 240, 25.0)), 1);
    // These values are overridden: the snapshot taken at the start holds 44100 Hz, stereo, 16-bit
    // on this path, whatever was configured here.
    inst_->config.sample_rate = 48000;
    inst_->config.channels = 1;
    ASSERT_EQ(apiEncoderEncode(handle_), 1);
    EXPECT_EQ(Recorder::log.back(), "Encode 1 null");
    EXPECT_EQ(inst_->snapshot.sample_rate, 44100);
    EXPECT_EQ(inst_->snapshot.channels, 2);
    EXPECT_EQ(inst_->snapshot.sample_fmt, AV_SAMPLE_FMT_S16);
    // The source is 22050 Hz mono and the target 44100 Hz stereo, so a conversion is needed.
    EXPECT_NE(inst_->audio->MadeForTests().resampler, nullptr);
    EXPECT_TRUE(inst_->audio->FifoForTests().Ready());
    // No output audio stream exists in this mode: the PCM is refused.
    std::vector<uint8_t> pcm(4410 * 2);
    AudioBufferDesc buf{pcm.data(), static_cast<int32_t>(pcm.size())};
    EXPECT_EQ(apiEncoderPushAudio(handle_, &buf), static_cast<int32_t>(0xF5AEFFF2u));
}

TEST_F(RmvbPath, ResamplerFailureEndsTheStartWithoutAComponent) {
    ASSERT_EQ(apiEncoderSetAudioSrcContext(handle_, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "", 320, 240, 25.0)), 1);
    inst_->config.src_sample_fmt = 99;  // no such sample format: the resampler refuses it
    EXPECT_LT(apiEncoderEncode(handle_), 0);
    EXPECT_FALSE(RealMediaChosen());
    // A Recorder that was made and thrown away would have logged its destruction, so an empty log
    // shows that the resampler is set up before the component is created.
    EXPECT_TRUE(Recorder::log.empty());
}

class RmvbPushing : public RmvbPath {
protected:
    void SetUp() override {
        RmvbPath::SetUp();
        ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "", 64, 48, 25.0)), 1);
        ASSERT_EQ(apiEncoderEncode(handle_), 1);
        Recorder::log.clear();
        // The rows are 64 * 4 = 256 bytes, as for BGRA, although the format field says YUV420P;
        // the pushes below are accepted, so that field does not decide here.
        desc_ = VideoFrameDesc{VARNEK_IMAGE_YUV420P, 64, 48, 256, pixels_.data(), int32_t(pixels_.size())};
    }
    // Built before SetUp runs and not resized later, so the pointer stored in desc_ stays good for
    // the whole test.
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(256 * 48);
    VideoFrameDesc desc_{};
};

TEST_F(RmvbPushing, PacesAtTheBlocksFrameRate) {
    // At 25 fps a picture every 40 ms is one frame each; at the default 8 fps
    // some would be dropped.
    for (int k = 0; k < 10; ++k) EXPECT_EQ(apiEncoderPushVideo(handle_, &desc_, 40 * k), 1);
    // A frame lasts 1000 / 25 = 40 ms, so the last picture, at 360 ms, is frame 9 and the count
    // reaches 10.
    EXPECT_EQ(Recorder::log, std::vector<std::string>(10, "Push 64x48/256"));
    EXPECT_EQ(inst_->video->FramesPushed(), 10);
}

TEST_F(RmvbPushing, RepeatsThePictureForEveryFrameDue) {
    struct Case {
        std::deque<int> results;
        size_t calls;
        int32_t returned;
    } cases[] = {
        {{1, 1, 1}, 3, 1},
        {{1, 1, -7}, 3, -7},             // the third call's answer
        {{1, VARNEK_ERR_RMVB_WRITE, 1}, 2, VARNEK_ERR_RMVB_WRITE},  // a failure is not hidden by later copies
    };
    for (const Case& c : cases) {
        Recorder::log.clear();
        Recorder::pushed_data.clear();
        Recorder::push_results = c.results;
        // Two frames' time past the last frame pushed at 25 fps: three
        // frames are due.
        const int64_t before = inst_->video->FramesPushed();
        EXPECT_EQ(apiEncoderPushVideo(handle_, &desc_, (before + 2) * 40), c.returned);
        EXPECT_EQ(Recorder::log.size(), c.calls);
        EXPECT_EQ(inst_->video->FramesPushed() - before, int64_t(c.calls));
        // Repeats pass the caller's own buffer each time, not a copy.
        for (const uint8_t* d : Recorder::pushed_data) EXPECT_EQ(d, pixels_.data());
    }
    // A picture whose frame is already out is dropped without a call.
    Recorder::log.clear();
    // 80 ms is frame 2, so with five or more frames out the picture is surely late; dropping it
    // still returns 1.
    ASSERT_GE(inst_->video->FramesPushed(), 5);
    EXPECT_EQ(apiEncoderPushVideo(handle_, &desc_, 80), 1);
    EXPECT_TRUE(Recorder::log.empty());
}

TEST_F(RmvbPushing, PictureBytesMustHoldTheBgraRows) {
    // The negative width needs a check of its own: -64 * 4 is below the stride, so comparing the
    // two would let it pass.
    struct Case {
        int32_t w, h, stride, size;
        bool data;
    } cases[] = {
        {64, 48, 256, 256 * 48 - 1, true},  // one byte short
        {64, 48, 255, 256 * 48, true},      // stride below width * 4
        {-64, 48, 256, 256 * 48, true},
        {64, 48, 256, 256 * 48, false},
    };
    for (const Case& c : cases) {
        VideoFrameDesc d{VARNEK_IMAGE_BGRA, c.w, c.h, c.stride, c.data ? pixels_.data() : nullptr, c.size};
        EXPECT_EQ(apiEncoderPushVideo(handle_, &d, 0), VARNEK_ERR_RMVB_PICTURE_BYTES);
    }
    EXPECT_TRUE(Recorder::log.empty());
    EXPECT_EQ(inst_->video->FramesPushed(), 0);
    // 47 full strides and one last row of 64 * 4 bytes, 12288 in all, are the least that holds the
    // picture. Time 0 is still free, since refused pictures do not count as pushed.
    VideoFrameDesc tight{VARNEK_IMAGE_BGRA, 64, 48, 256, pixels_.data(), 47 * 256 + 64 * 4};
    EXPECT_EQ(apiEncoderPushVideo(handle_, &tight, 0), 1);
}

TEST_F(RmvbPushing, ControlCallsReachTheComponent) {
    EXPECT_EQ(apiEncoderGetFileSize(handle_), 0);
    EXPECT_EQ(apiEncodeIsDone(handle_), 0);
    Recorder::done = 5;
    EXPECT_EQ(apiEncodeIsDone(handle_), 5);
    EXPECT_EQ(apiEncodePushVideoTrailer(handle_), 1);
    EXPECT_TRUE(inst_->video->Ended());
    EXPECT_EQ(apiEncodePushAudioTrailer(handle_), 1);
    EXPECT_TRUE(inst_->audio->Ended());
    EXPECT_EQ(apiEncoderStop(handle_), 1);
    EXPECT_EQ(inst_->stop, 1);
    CloseNow();
    // The two entries for DetectEncodeDone come from the two apiEncodeIsDone calls; asking for the
    // file size reaches no component method.
    EXPECT_EQ(Recorder::log, (std::vector<std::string>{"DetectEncodeDone", "DetectEncodeDone", "FlushVideo",
                                                       "FlushAudio", "Stop", "destroyed"}));
}

TEST_F(RmvbPath, StatsAndPauseFollowTheComponent) {
    ASSERT_EQ(apiEncoderSetImageSize(handle_, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetRmvbEncodeParam(handle_, Block("", "", 64, 48, 25.0)), 1);
    ASSERT_EQ(apiEncoderEncode(handle_), 1);
    auto state = [&] {
        VarnekStats s{};
        // The caller states the size of its struct before the call.
        s.size = sizeof s;
        EXPECT_EQ(apiEncoderGetStats(handle_, &s), 1);
        return s.state;
    };
    EXPECT_EQ(state(), VARNEK_STATE_RUNNING);
    Recorder::done = 5;  // only 1 says the file is finished
    EXPECT_EQ(state(), VARNEK_STATE_RUNNING);
    // No header is written on this path, yet the encoding is under way.
    EXPECT_EQ(apiEncoderPause(handle_), 1);
    EXPECT_EQ(apiEncoderResume(handle_), 1);
    Recorder::done = 1;
    EXPECT_EQ(state(), VARNEK_STATE_DONE);
}

}  // namespace
}  // namespace varnek
