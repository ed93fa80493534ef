// Encoding context preparation: container rules, audio bit rates, buffers,
// frame ring and the codec options written for the video encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config_view.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "platform/system_info.h"
#include "setup/setup.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

// One instance made through the exports and closed at the end.
class ContextTest : public ::testing::Test {
protected:
    // FromHandle() gives the instance behind the handle, so a test can set things up through the
    // exports and then read or edit the fields directly. A failed assertion here skips the test
    // body, but TearDown() still runs.
    void SetUp() override {
        h_ = apiEncoderCreate();
        ASSERT_NE(h_, nullptr);
        inst_ = FromHandle(h_);
    }
    void TearDown() override { EXPECT_EQ(apiEncoderClose(h_), 1); }
    // The assertion returns from this helper only and the test body carries on, so when a path is
    // refused the checks after it may fail as well.
    void Path(const char* p) { ASSERT_EQ(apiEncoderSetOutputPath(h_, p), 1); }
    // Reads the options in the snapshot, which InitEncodeContext() fills, so it is of use only
    // after that call. The "<unset>" text keeps a missing key apart from one with an empty value.
    std::string Opt(const char* key) const {
        const AVDictionaryEntry* e = av_dict_get(inst_->snapshot.codec_opts.get(), key, nullptr, 0);
        return e ? e->value : "<unset>";
    }
    VarnekHandle h_ = nullptr;
    EncoderInstance* inst_ = nullptr;
};

TEST_F(ContextTest, ExtensionIsRequired) {
    // A bare ".mp4" counts as a name without an extension, just like the empty path. One instance
    // serves all rounds, so a refused preparation must not spoil the next one; the good path after
    // the loop depends on that.
    for (const char* p : {"/tmp/noextension", ".mp4", ""}) {
        SCOPED_TRACE(p);
        Path(p);
        EXPECT_EQ(InitEncodeContext(Frozen(inst_)), static_cast<int32_t>(0xFC174FFEu));
    }
    Path("/tmp/a.b.MP4");
    EXPECT_EQ(InitEncodeContext(Frozen(inst_)), 1);
}

// The first three fields go into the instance before the preparation, the last two are what the
// snapshot must hold after it. The extension of the path stands for the container.
struct AudioRuleCase {
    const char* path;
    const char* codec;   // the encoder name, stored as is
    int32_t bitrate;     // bit/s
    const char* final_codec;
    int32_t final_bitrate;
};

// Two rules act on a row: the codec may be replaced to suit the container, and the bit rate is
// fitted. From the same 16000, an aac that replaced another codec ends at 320000, while an aac the
// host asked for ends at 32000. The mp2 rows go down to a multiple of 32000, so 100000 gives 96000
// and 16000 gives 0. In the last libopus row INT32_MAX lies 27647 above 2147456000 and would rise
// to 2147488000, which no int32_t holds.
const AudioRuleCase kAudioRules[] = {
    {"a.mp4", "pcm_s16le", 16000, "aac", 320000},
    {"a.MP4", "adpcm_ima_qt", 16000, "aac", 320000},
    {"a.mov", "pcm_s16le", 16000, "pcm_s16le", 32000},
    {"a.mov", "adpcm_ima_wav", 16000, "aac", 320000},
    {"a.ts", "adpcm_ima_qt", 16000, "aac", 320000},
    {"a.m2ts", "pcm_s16le", 16000, "aac", 320000},
    {"a.mts", "pcm_s16le", 16000, "aac", 320000},
    {"a.mkv", "pcm_s16le", 16000, "pcm_s16le", 32000},
    {"a.mp4", "nosuchcodec", 16000, "nosuchcodec", 32000},  // id 0 is never replaced
    {"a.mkv", "aac", 16000, "aac", 32000},
    {"a.mkv", "aac", 400000, "aac", 320000},
    {"a.mkv", "mp2", 16000, "mp2", 0},
    {"a.mkv", "mp2", 100000, "mp2", 96000},
    {"a.mkv", "libvorbis", 16000, "libvorbis", 64000},
    {"a.mkv", "libmp3lame", 400000, "libmp3lame", 320000},
    {"a.mkv", "ac3", 700000, "ac3", 672000},  // 644000 -> 656000 -> 672000
    {"a.mkv", "ac3", 16000, "ac3", 64000},
    {"a.mkv", "dca", 100000, "dca", 128000},
    {"a.mkv", "libopus", 64000, "libopus", 64000},   // on a multiple: stays
    {"a.mkv", "libopus", 64999, "libopus", 64000},   // less than 1000 above: falls back
    {"a.mkv", "libopus", 65000, "libopus", 96000},   // 1000 or more above: rises
    {"a.mkv", "libopus", INT32_MAX, "libopus", 2147456000},  // the next multiple would not fit
};

// The suite below has no name generator, so its cases are numbered; this text tells which row a
// failing number belongs to.
void PrintTo(const AudioRuleCase& c, std::ostream* os) { *os << c.path << " " << c.codec << " " << c.bitrate; }

class AudioRuleTest : public ::testing::TestWithParam<AudioRuleCase> {};

TEST_P(AudioRuleTest, CodecAndFinalBitrate) {
    const AudioRuleCase& c = GetParam();
    VarnekHandle h = apiEncoderCreate();
    EncoderInstance* inst = FromHandle(h);
    ASSERT_EQ(apiEncoderSetOutputPath(h, c.path), 1);
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h, 2, 44100, 16), 1);
    // The name is written straight into the config, so the rules meet it as it stands, even one
    // like "nosuchcodec". It has to be there before Frozen() and InitEncodeContext() run, because
    // the results are read from the snapshot.
    snprintf(inst->config.audio_codec, sizeof inst->snapshot.audio_codec, "%s", c.codec);
    inst->config.audio_bitrate = c.bitrate;
    EXPECT_EQ(InitEncodeContext(Frozen(inst)), 1);
    EXPECT_STREQ(inst->snapshot.audio_codec, c.final_codec);
    EXPECT_EQ(inst->snapshot.audio_bitrate, c.final_bitrate);
    if (strcmp(c.final_codec, "dca") == 0) {
        EXPECT_EQ(inst->snapshot.channels, 2);  // DTS keeps a usable channel count
        EXPECT_EQ(OptionsOf(inst->snapshot.codec_opts.get())["strict"], "experimental");
    }
    // FFmpeg reads "-2" and "experimental" as the same compliance level. The comparison is on the
    // text, though, so swapping one spelling for the other fails the test.
    if (strcmp(c.final_codec, "aac") == 0) {
        EXPECT_EQ(OptionsOf(inst->snapshot.codec_opts.get())["strict"], "-2");
    }
    EXPECT_EQ(apiEncoderClose(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Rules, AudioRuleTest, ::testing::ValuesIn(kAudioRules));

// The sizes hang together: 576000 samples for each channel, times 6 channels and 2 bytes, is the
// line size of 6912000. The FIFO takes ten times 576000 and the writer buffer is twice that
// number.
TEST_F(ContextTest, AudioBuffersAndResampler) {
    Path("a.mkv");
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h_, 6, 48000, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h_, 6, 44100), 1);
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_EQ(inst_->snapshot.channels, 6);  // asked for, so kept
    const AudioPipeline::Made made = inst_->audio->MadeForTests();
    ASSERT_NE(made.resampler, nullptr);
    EXPECT_TRUE(inst_->audio->QueueReady());
    EXPECT_EQ(made.resample_max_samples, 576000);
    EXPECT_NE(made.resample_data, nullptr);
    EXPECT_EQ(made.resample_linesize, 576000 * 6 * 2);
    EXPECT_EQ(av_fifo_can_write(inst_->audio->FifoForTests().first()), 5760000u);
    EXPECT_EQ(made.writer_buffer_size, 1152000);
    EXPECT_NE(made.writer_buffer, nullptr);

    // 5.1 at 48000 Hz in, 5.1 at 44100 Hz out.
    std::vector<int16_t> in(48000 * 6, 1000);
    const uint8_t* src[] = {reinterpret_cast<const uint8_t*>(in.data())};
    // One second goes in, so about 44100 samples for each channel come out, less what the
    // resampler holds back for its filter. That is why the check asks for more than 40000 and not
    // for an exact count.
    int got = swr_convert(made.resampler, made.resample_data, 576000, src, 48000);
    EXPECT_GT(got, 40000);
}

// No encoder context is set, so the rate and channel count used without one have to match the
// source's 2 channels at 44100 Hz. The buffers and the FIFO are needed all the same, as the audio
// still passes through them.
TEST_F(ContextTest, EqualFormatsNeedNoResamplerButGetTheBuffers) {
    Path("a.mkv");
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h_, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h_, "pcm_s16le"), 1);
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_EQ(inst_->audio->MadeForTests().resampler, nullptr);
    EXPECT_NE(inst_->audio->MadeForTests().resample_data, nullptr);
    EXPECT_TRUE(inst_->audio->FifoForTests().Ready());
}

TEST_F(ContextTest, NellymoserResamplesToFloat) {
    Path("a.flv");
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h_, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioCodec(h_, "nellymoser"), 1);
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_EQ(inst_->snapshot.sample_fmt, AV_SAMPLE_FMT_FLT);
    ASSERT_NE(inst_->audio->MadeForTests().resampler, nullptr);
    // Rate and channels equal the source here; the sample format alone calls for the resampler. A
    // float sample has 4 bytes, so the line is twice as long as it would be for 16 bits.
    EXPECT_EQ(inst_->audio->MadeForTests().resample_linesize, 576000 * 2 * 4);
}

TEST_F(ContextTest, NoEncoderChannelsFailsTheResampleBuffer) {
    Path("a.mkv");
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h_, 2, 44100, 16), 1);
    ASSERT_EQ(apiEncoderSetAudioEncodeContext(h_, 0, 44100), 1);
    // The setter takes 0 channels without complaint, so the preparation is the place where the
    // mistake shows, with a value of its own.
    EXPECT_EQ(InitEncodeContext(Frozen(inst_)), static_cast<int32_t>(0xFEFEFFF3u));
}

TEST_F(ContextTest, ResamplerRefusingTheFormatsFails) {
    Path("a.mkv");
    ASSERT_EQ(apiEncoderSetAudioSrcContext2(h_, 2, 44100, 1000), 1);  // no such sample format
    EXPECT_EQ(InitEncodeContext(Frozen(inst_)), static_cast<int32_t>(0xFF0FFFF2u));
    // A refused resampler must not stay behind in the pipeline, where later code would take it for
    // a usable one.
    EXPECT_EQ(inst_->audio->MadeForTests().resampler, nullptr);
}

TEST_F(ContextTest, X264SetThreadsAndGop) {
    Path("v.mp4");
    ASSERT_EQ(apiEncoderSetImageSize(h_, 320, 240), 1);
    ASSERT_EQ(apiEncoderSetFps(h_, 29.97), 1);
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    // The whole map is compared, so an option too many fails as well as a missing one; a change to
    // the x264 set has to be repeated here. No codec is set, so this is also what the default one
    // gets.
    const Options o = OptionsOf(inst_->snapshot.codec_opts.get());
    const Options expected = {
        {"coder", "0"},         {"flags", "-loop"},
        {"cmp", "chroma"},      {"partitions", "-parti8x8-parti4x4-partp8x8-partb8x8"},
        {"me_method", "dia"},   {"subq", "0"},
        {"me_range", "16"},     {"sc_threshold", "0"},
        {"i_qfactor", "0.71"},  {"b_strategy", "0"},
        {"qcomp", "0.6"},       {"qmin", "0"},
        {"qmax", "69"},         {"qdiff", "4"},
        {"bf", "0"},            {"refs", "1"},
        {"trellis", "0"},       {"wpredp", "0"},
        {"direct-pred", "1"},   {"aq-mode", "0"},
        {"b-pyramid", "0"},     {"mixed-refs", "0"},
        {"weightb", "0"},       {"8x8dct", "0"},
        {"fast-pskip", "1"},    {"mbtree", "0"},
        {"threads", std::to_string(GetCpuCount())},
        {"g", "29"},            {"keyint_min", "29"},
    };
    EXPECT_EQ(o, expected);
    // The frame rate is cut, not rounded: 29.97 gives 29.
    EXPECT_EQ(inst_->snapshot.gop_size, 29);
    EXPECT_TRUE(inst_->video->QueueReady());
    ASSERT_TRUE(inst_->video->EncoderPicture());
    EXPECT_EQ(inst_->video->EncoderPicture().block_size, 320 * 240 * 3 / 2);
    // All planes share one block without padding: 76800 bytes of luma, then the chroma directly
    // behind, 115200 in all.
    EXPECT_EQ(inst_->video->EncoderPicture().frame->data[1] - inst_->video->EncoderPicture().frame->data[0], 320 * 240);
    EXPECT_EQ(inst_->video->EncoderPicture().frame->key_frame, 1);
    EXPECT_EQ(inst_->video->EncoderPicture().frame->pict_type, AV_PICTURE_TYPE_I);
}

TEST_F(ContextTest, AudioOnlyStillGetsTheVideoOptions) {
    Path("a.m4a");
    ASSERT_EQ(apiEncoderSetAudioSrcContext(h_, 2, 44100, 16), 1);
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_EQ(Opt("coder"), "0");
    EXPECT_EQ(Opt("g"), "8");
    EXPECT_EQ(Opt("keyint_min"), "8");
    EXPECT_FALSE(inst_->video->EncoderPicture());
}

// The two encoder names are matched differently. "LIBX264" misses the x264 set because case counts
// there, while "LIBX265" still gets its options. Making both comparisons alike breaks one half of
// this test.
TEST_F(ContextTest, CodecNameComparisons) {
    Path("v.mkv");
    ASSERT_EQ(apiEncoderSetImageSize(h_, 320, 240), 1);
    snprintf(inst_->config.video_codec, sizeof inst_->snapshot.video_codec, "LIBX264");
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    EXPECT_EQ(Opt("coder"), "<unset>");
    EXPECT_EQ(Opt("threads"), "<unset>");
    EXPECT_EQ(Opt("g"), "8");

    VarnekHandle h = apiEncoderCreate();
    ASSERT_EQ(apiEncoderSetOutputPath(h, "v.mkv"), 1);
    snprintf(FromHandle(h)->config.video_codec, 32, "LIBX265");
    ASSERT_EQ(InitEncodeContext(Frozen(FromHandle(h))), 1);
    const Options o = OptionsOf(FromHandle(h)->snapshot.codec_opts.get());
    EXPECT_EQ(o.at("preset"), "ultrafast");
    EXPECT_EQ(o.at("crf"), "23");
    EXPECT_EQ(o.at("threads"), std::to_string(GetCpuCount()));
    EXPECT_EQ(apiEncoderClose(h), 1);
}

TEST_F(ContextTest, PushModeRingIsThirtySecondsOfPictures) {
    Path("v.mkv");
    ASSERT_EQ(apiEncoderSetImageSize(h_, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetImageFormat(h_, VARNEK_IMAGE_NV12), 1);
    ASSERT_EQ(apiEncoderSetFps(h_, 29.97), 1);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h_, 1), 1);
    ASSERT_EQ(InitEncodeContext(Frozen(inst_)), 1);
    ASSERT_NE(inst_->video->Ring(), nullptr);
    // Thirty seconds at 29.97 are 899.1 pictures, cut to 899 slots.
    EXPECT_EQ(inst_->video->Ring()->slot_count(), 899);
    EXPECT_EQ(inst_->video->Ring()->slot_size(), 64 * 48 * 3 / 2 + 24);
    // The host's first pushes find their buffers made.
    EXPECT_EQ(inst_->video->Ring()->BufferCount(), 2);
}

// The slot follows the format of the pushed image: 4 bytes a pixel give 12288 + 24, the 4:2:0
// formats give 4608 + 24.
TEST_F(ContextTest, PushModeSlotSizes) {
    const struct {
        int32_t code;
        int32_t slot;
    } cases[] = {
        {VARNEK_IMAGE_BGRA, 64 * 48 * 4 + 24},
        {VARNEK_IMAGE_RGBA, 64 * 48 * 4 + 24},
        {VARNEK_IMAGE_NV21, 64 * 48 * 3 / 2 + 24},
        {VARNEK_IMAGE_YUV420P, 64 * 48 * 3 / 2 + 24},
    };
    for (const auto& c : cases) {
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, "v.mkv"), 1);
        ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
        ASSERT_EQ(apiEncoderSetImageFormat(h, c.code), 1);
        ASSERT_EQ(apiEncoderSetVideoPktPushMode(h, 1), 1);
        ASSERT_EQ(InitEncodeContext(Frozen(FromHandle(h))), 1);
        EXPECT_EQ(FromHandle(h)->video->Ring()->slot_size(), c.slot) << c.code;
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

// The rate is positive, so it passes as a frame rate, but 30 / 31 of a picture is cut to 0 slots
// and no ring can be made.
TEST_F(ContextTest, PushModeBelowOneFrameInThirtySecondsFails) {
    Path("v.mkv");
    ASSERT_EQ(apiEncoderSetImageSize(h_, 64, 48), 1);
    ASSERT_EQ(apiEncoderSetFps(h_, 1.0 / 31.0), 1);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h_, 1), 1);
    EXPECT_EQ(InitEncodeContext(Frozen(inst_)), static_cast<int32_t>(0xFBD74FFFu));
}

// Here the slot count is fine and the picture has no bytes; the returned value is the same as for
// a ring without slots.
TEST_F(ContextTest, PushModeWithAPictureSizeOfNothingFails) {
    Path("v.mkv");
    ASSERT_EQ(apiEncoderSetImageSize(h_, 0, 0), 1);
    ASSERT_EQ(apiEncoderSetVideoPktPushMode(h_, 1), 1);
    EXPECT_EQ(InitEncodeContext(Frozen(inst_)), static_cast<int32_t>(0xFBD74FFFu));
}

// The setter stores each of these, so the start has to catch them. NaN makes every ordered
// comparison false, so a plain test for "zero or less" would let it through, and 2e6 shows that
// there is an upper limit too.
TEST_F(ContextTest, UnusableFrameRatesFailTheStart) {
    for (double fps : {0.0, -25.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       2e6}) {
        VarnekHandle h = apiEncoderCreate();
        ASSERT_EQ(apiEncoderSetOutputPath(h, "v.mkv"), 1);
        ASSERT_EQ(apiEncoderSetImageSize(h, 64, 48), 1);
        ASSERT_EQ(apiEncoderSetFps(h, fps), 1);
        EXPECT_EQ(InitEncodeContext(Frozen(FromHandle(h))), VARNEK_ERR_BAD_FPS) << fps;
        EXPECT_EQ(ResultCategory(VARNEK_ERR_BAD_FPS), 0xB002u);
        EXPECT_EQ(apiEncoderClose(h), 1);
    }
}

TEST_F(ContextTest, EncodeFrameFailures) {
    // The snapshot is edited by hand and AllocEncodeFrame() called alone, without the preparation
    // around it. The failing format comes first, while there is no picture yet.
    inst_->snapshot.out_pix_fmt = AV_PIX_FMT_NONE;
    EXPECT_EQ(AllocEncodeFrame(inst_), static_cast<int32_t>(0xFC324FFFu));
    EXPECT_FALSE(inst_->video->EncoderPicture());
    inst_->snapshot.out_pix_fmt = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(AllocEncodeFrame(inst_), 1);
    uint8_t* block = inst_->video->EncoderPicture().block;
    inst_->snapshot.out_width = 640;  // a picture exists: nothing is remade
    EXPECT_EQ(AllocEncodeFrame(inst_), 1);
    // The same address proves that the old block was kept. A new size therefore has no effect on a
    // picture already made.
    EXPECT_EQ(inst_->video->EncoderPicture().block, block);
}

}  // namespace
}  // namespace varnek::test
