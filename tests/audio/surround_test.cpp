// More than two encoded channels: every channel's own tone comes back in its
// own channel, with the layout the library set; a codec or container that
// cannot carry the layout refuses the start before any file exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"

namespace varnek::test {
namespace {

// One tone per channel, none a multiple of another; the fourth is the LFE of
// 5.1 and 7.1, which encoders low-pass, so it is low.
const std::vector<double> kChannelHz = {400, 530, 670, 70, 830, 1010, 1230, 1470};

struct SurroundCase {
    const char* name;
    const char* ext;
    const char* codec;
    int channels;
    const char* layout;  // as the file states it
};

class SurroundRoundTrip : public ::testing::TestWithParam<SurroundCase> {};

TEST_P(SurroundRoundTrip, EachChannelKeepsItsTone) {
    const SurroundCase& c = GetParam();
    AudioJob job;
    job.path = OutputPath(std::string("surround_") + c.name + c.ext);
    job.codec = c.codec;
    job.src_channels = c.channels;
    job.enc_channels = c.channels;
    job.src_rate = job.enc_rate = 48000;
    job.seconds = 1.5;
    job.amplitude = 0.3;
    job.bitrate_kbps = 320;  // the default 16 kbit/s merges channel pairs
    // Whole sample frames per push: a converted push ignores a partial one.
    job.block_bytes = static_cast<size_t>(c.channels) * 2 * 480;
    job.channel_hz.assign(kChannelHz.begin(), kChannelHz.begin() + c.channels);
    const AudioJobResult r = RunAudioJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);

    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.layout, c.layout);
    EXPECT_NEAR(a.seconds(), job.seconds, 0.1);
    for (int ch = 0; ch < c.channels; ++ch) {
        const ToneMeasure m = MeasureTone(a.planes[ch], a.sample_rate);
        EXPECT_NEAR(m.freq_hz, kChannelHz[ch], kChannelHz[ch] * 0.02) << "channel " << ch;
        EXPECT_NEAR(m.level_db, SineLevelDb(job.amplitude), 3.0) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SurroundRoundTrip,
    ::testing::Values(SurroundCase{"aac_51", ".mp4", "aac", 6, "5.1"},
                      SurroundCase{"aac_71", ".mp4", "aac", 8, "7.1"},
                      SurroundCase{"opus_51", ".mkv", "libopus", 6, "5.1"},
                      SurroundCase{"opus_71", ".mkv", "libopus", 8, "7.1"},
                      SurroundCase{"ac3_51", ".ts", "ac3", 6, "5.1(side)"},
                      SurroundCase{"eac3_51", ".mp4", "eac3", 6, "5.1(side)"},
                      SurroundCase{"flac_51", ".mkv", "flac", 6, "5.1(side)"},
                      SurroundCase{"flac_71", ".mkv", "flac", 8, "7.1"},
                      SurroundCase{"flac_30", ".mkv", "flac", 3, "2.1"},
                      SurroundCase{"vorbis_51", ".ogg", "vorbis", 6, "5.1"},
                      SurroundCase{"pcm_71", ".wav", "pcm_s16le", 8, "7.1"}),
    [](const ::testing::TestParamInfo<SurroundCase>& i) { return std::string(i.param.name); });

struct RefusedCase {
    const char* name;
    const char* ext;
    const char* codec;
    int channels;
    int32_t value;
    const char* words;  // in the last error
};

class SurroundRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SurroundRefused, StartFailsWithItsValueAndNoFile) {
    const RefusedCase& c = GetParam();
    AudioJob job;
    job.path = OutputPath(std::string("refused_") + c.name + c.ext);
    job.codec = c.codec;
    job.src_channels = std::min(c.channels, 8);
    job.enc_channels = c.channels;
    job.src_rate = job.enc_rate = 48000;
    VarnekHandle h = ConfigureAudio(job);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(apiEncoderEncode(h), c.value);
    char text[512] = "";
    ASSERT_EQ(apiEncoderGetLastError(h, text, sizeof text), VARNEK_OK);
    EXPECT_NE(std::string(text).find(c.words), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(job.path));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SurroundRefused,
    ::testing::Values(RefusedCase{"ac3_71", ".ts", "ac3", 8, VARNEK_ERR_AUDIO_LAYOUT, "ac3 encoder, 8 channels (7.1)"},
                      RefusedCase{"mp2_71", ".mkv", "mp2", 8, VARNEK_ERR_AUDIO_LAYOUT, "mp2 encoder, 8 channels (7.1)"},
                      RefusedCase{"opus_51", ".mkv", "opus", 6, VARNEK_ERR_AUDIO_LAYOUT, "opus encoder, 6 channels"},
                      RefusedCase{"aac_nine", ".mp4", "aac", 9, VARNEK_ERR_AUDIO_LAYOUT, "9 channels (no layout)"},
                      RefusedCase{"flv_51", ".flv", "aac", 6, VARNEK_ERR_AUDIO_LAYOUT_CONTAINER, "flv muxer, 6 channels (5.1)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// Another count and rate than the host's: the channels the layouts share
// keep their tones at the new rate; 7.1's back pair folds into 5.1's sides.
TEST(SurroundConversion, SevenOneAt44100BecomesFiveOneAt48000ByLayout) {
    AudioJob job;
    job.path = OutputPath("surround_71_to_51.mkv");
    job.codec = "flac";
    job.src_channels = 8;
    job.src_rate = 44100;
    job.enc_channels = 6;
    job.enc_rate = 48000;
    job.seconds = 1.5;
    job.amplitude = 0.3;
    job.block_bytes = 8 * 2 * 441;
    job.channel_hz = kChannelHz;
    const AudioJobResult r = RunAudioJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);
    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.channels, 6);
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(a.layout, "5.1(side)");
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_NEAR(MeasureTone(a.planes[ch], a.sample_rate).freq_hz, kChannelHz[ch], kChannelHz[ch] * 0.02)
            << "channel " << ch;
    for (int ch = 4; ch < 6; ++ch) EXPECT_GT(MeasureTone(a.planes[ch], a.sample_rate).level_db, -30.0) << ch;
}

// The suppressor takes any host layout as one mono signal and gives it
// back to every channel but the LFE, which it leaves silent; each layout
// reaches the file with all its channels.
TEST(SurroundNoiseSuppression, EveryLayoutKeepsItsChannels) {
    const struct {
        int channels;
        const char* layout;
        int lfe;  // -1: none
    } cases[] = {{1, "mono", -1}, {3, "2.1", 2}, {4, "4.0", -1}, {6, "5.1(side)", 3}, {8, "7.1", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        AudioJob job;
        job.path = OutputPath("surround_ns_" + std::to_string(c.channels) + ".mkv");
        job.codec = "flac";
        job.src_channels = job.enc_channels = c.channels;
        job.src_rate = job.enc_rate = 48000;
        job.ns = true;
        job.block_bytes = static_cast<size_t>(c.channels) * 2 * 480;
        const AudioJobResult r = RunAudioJob(job);
        ASSERT_EQ(r.encode, VARNEK_OK);
        ASSERT_EQ(r.push, VARNEK_OK);
        ASSERT_TRUE(r.done);
        const DecodedAudio a = DecodeAudio(job.path);
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.layout, c.layout);
        EXPECT_GE(a.samples(), r.frames_pushed - 48000 * 30 / 1000);
        const double front = MeasureTone(a.planes[0], a.sample_rate).level_db;
        EXPECT_GT(front, -40.0);
        for (int ch = 1; ch < c.channels; ++ch) {
            if (ch == c.lfe)
                EXPECT_LT(MeasureTone(a.planes[ch], a.sample_rate).level_db, front - 40.0) << ch;
            else
                EXPECT_EQ(a.planes[ch], a.planes[0]) << ch;
        }
    }
}

}  // namespace
}  // namespace varnek::test
