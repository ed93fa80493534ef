// The audio writer: pacing, the clock, FLV with PCM, and a failed write.
#include <gtest/gtest.h>

#include <filesystem>

#include "instance/result.h"
#include "mux/audio_writer.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"

namespace varnek::test {
namespace {

TEST(AudioWriterPacing, WaitsOnlyWhileLeadingByMoreThanASecond) {
    struct Case {
        const char* what;
        int has_video;
        int64_t audio_us, video_us;
        int video_eos, stop, running;
        bool waits;
    };
    const Case cases[] = {
        {"lead of exactly 1 s", 1, 3000000, 2000000, 0, 0, 1, false},
        {"lead of 1 s + 1 us", 1, 3000001, 2000000, 0, 0, 1, true},
        {"behind", 1, 1000000, 5000000, 0, 0, 1, false},
        {"video ended", 1, 9000000, 0, 1, 0, 1, false},
        {"stopped", 1, 9000000, 0, 0, 1, 1, false},
        {"failed", 1, 9000000, 0, 0, 0, 0, false},
        {"no video", 0, 9000000, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        EncoderInstance inst;
        inst.has_video = c.has_video;
        inst.audio_pts_last = c.audio_us;
        inst.video_pts_last = c.video_us;
        inst.video_eos = c.video_eos;
        inst.stop = c.stop;
        inst.running = c.running;
        EXPECT_EQ(AudioWriterMustPace(&inst), c.waits) << c.what;
    }
}

// FLV carries PCM: the blocks are written, every byte pushed is taken.
TEST(AudioWriter, PcmIntoFlv) {
    AudioJob job;
    job.path = OutputPath("pcm.flv");
    job.codec = "pcm_s16le";
    int64_t bytes_read = 0;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) { bytes_read = inst->audio_bytes_read; });
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(bytes_read, 88200 * 4);
    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.codec, "pcm_s16le");
    EXPECT_EQ(a.samples(), 88200);
    EXPECT_NEAR(MeasureTone(a.planes[0], 44100).freq_hz, 1000.0, 2.0);
}

// Every packet the writer hands over carries a duration; the AAC clock ends
// within a frame or two of the end of the audio.
TEST(AudioWriter, PacketsCarryDurationsAndTheClockFollowsThem) {
    AudioJob job;
    job.path = OutputPath("durations.mp4");
    int64_t clock_us = 0;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) { clock_us = inst->audio_pts_last; });
    ASSERT_TRUE(r.done);
    EXPECT_NEAR(static_cast<double>(clock_us), 2000000.0, 2 * 1024 * 1e6 / 44100);
    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_GT(a.packets, 80);
    EXPECT_EQ(a.packets_without_duration, 0);
}

// A container write that fails ends the writer and the encoding: running is
// cleared, the writer reports done, and later pushes are refused.
TEST(AudioWriter, FailedWriteEndsTheEncoding) {
    // FLV writes straight through to the file (matroska would hold whole
    // clusters in memory first).
    const std::string path = OutputPath("full.flv");
    std::filesystem::create_symlink("/dev/full", path);
    AudioJob job;
    job.path = path;
    job.codec = "pcm_s16le";
    job.seconds = 4.0;
    int32_t push_after = 0;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) {
        EXPECT_EQ(inst->running.load(), 0);
        std::vector<uint8_t> pcm(4096);
        AudioBufferDesc d{pcm.data(), 4096};
        push_after = apiEncoderPushAudio(inst, &d);
    });
    ASSERT_EQ(r.encode, VARNEK_OK);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(push_after, static_cast<int32_t>(0xF5B9FFF0u));
}

}  // namespace
}  // namespace varnek::test
