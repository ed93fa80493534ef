// Video and audio pushed from two host threads at once into one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "instance/encoder_instance.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/lone_stage.h"
#include "video/video_writer.h"

namespace varnek::test {
namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 25;
constexpr double kSeconds = 5.0;

VarnekHandle ConfigureAv(const std::string& path) {
    VarnekHandle h = apiEncoderCreate();
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetImageSize(h, kWidth, kHeight);
    apiEncoderSetImageFormat(h, VARNEK_IMAGE_BGRA);
    apiEncoderSetFps(h, kFps);
    apiEncoderSetAudioSrcContext(h, 2, 44100, 16);
    return h;
}

struct PushResults {
    int32_t video = VARNEK_OK, audio = VARNEK_OK;
};

// One host thread pushes BGRA pictures stamped 40 ms apart, another the PCM
// in 4096-byte blocks; each marks its end when done.
PushResults PushBoth(VarnekHandle h, double seconds) {
    PushResults r;
    std::thread video([&] {
        std::vector<uint8_t> bgra(kWidth * kHeight * 4);
        const int frames = static_cast<int>(seconds * kFps);
        for (int i = 0; i < frames && r.video == VARNEK_OK; ++i) {
            for (size_t p = 0; p < bgra.size(); p += 4) {
                bgra[p] = static_cast<uint8_t>(p / 4 + i * 3);
                bgra[p + 1] = static_cast<uint8_t>(i * 5);
                bgra[p + 2] = 128;
                bgra[p + 3] = 255;
            }
            VideoFrameDesc d{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, bgra.data(),
                             static_cast<int32_t>(bgra.size())};
            r.video = apiEncoderPushVideo(h, &d, static_cast<int64_t>(i) * 1000 / kFps);
        }
        apiEncodePushVideoTrailer(h);
    });
    std::thread audio([&] {
        std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, seconds, 1000, 0.5);
        for (size_t off = 0; off < pcm.size() && r.audio == VARNEK_OK; off += 4096) {
            AudioBufferDesc d{pcm.data() + off, static_cast<int32_t>(std::min<size_t>(4096, pcm.size() - off))};
            r.audio = apiEncoderPushAudio(h, &d);
        }
        apiEncodePushAudioTrailer(h);
    });
    video.join();
    audio.join();
    return r;
}

// Longest stretch, in seconds of time stamps, that one medium fills in the
// file before a packet of the other comes.
double LongestRun(const std::vector<PacketInfo>& packets) {
    double longest = 0, run_start = 0;
    int run_type = -1;
    for (const PacketInfo& p : packets) {
        if (p.media_type != AVMEDIA_TYPE_VIDEO && p.media_type != AVMEDIA_TYPE_AUDIO) continue;
        if (std::isnan(p.dts_s)) continue;
        if (p.media_type != run_type) {
            run_type = p.media_type;
            run_start = p.dts_s;
        }
        longest = std::max(longest, p.dts_s - run_start);
    }
    return longest;
}

class Interleave : public ::testing::TestWithParam<const char*> {};

TEST_P(Interleave, TwoHostThreadsForFiveSeconds) {
    const std::string path = OutputPath(std::string("interleave") + GetParam());
    VarnekHandle h = ConfigureAv(path);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    const PushResults r = PushBoth(h, kSeconds);
    EXPECT_EQ(r.video, VARNEK_OK);
    EXPECT_EQ(r.audio, VARNEK_OK);
    ASSERT_TRUE(WaitDone(h));
    apiEncoderClose(h);

    const std::vector<PacketInfo> packets = ReadPackets(path);
    const double video = StreamSpan(packets, AVMEDIA_TYPE_VIDEO);
    const double audio = StreamSpan(packets, AVMEDIA_TYPE_AUDIO);
    ASSERT_GT(video, 0) << "no video stream";
    ASSERT_GT(audio, 0) << "no audio stream";
    EXPECT_NEAR(video, kSeconds, 0.1);
    EXPECT_NEAR(audio, kSeconds, 0.1);
    EXPECT_NEAR(video, audio, 0.1);
    EXPECT_LE(LongestRun(packets), 1.1);

    const DecodedAudio a = DecodeAudio(path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_NEAR(MeasureTone(a.planes[0], a.sample_rate).freq_hz, 1000.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Containers, Interleave, ::testing::Values(".mp4", ".mkv"),
                         [](const auto& info) { return std::string(info.param + 1); });

// The video writer's side of the pacing: it waits while video leads by more
// than a second, and the end of the audio releases it.
TEST(InterleavePacing, VideoWriterWaitsForAudioUntilAudioEnds) {
    struct Case {
        const char* what;
        int64_t video_us, audio_us;
        bool waits;
    };
    const Case cases[] = {
        {"lead of exactly 1 s", 3000000, 2000000, false},
        {"lead of 1 s + 1 us", 3000001, 2000000, true},
    };
    for (const Case& c : cases) {
        LoneStages stages;
        stages.snapshot.has_audio = 1;
        stages.running = 1;
        stages.output.Streams().SetClock(StreamId::kVideo, c.video_us);
        stages.output.Streams().SetClock(StreamId::kAudio, c.audio_us);
        int sleeps = 0;
        // Each wait ends the audio, which must release the video writer.
        EXPECT_TRUE(stages.output.Streams().Pace(StreamId::kVideo, [&](uint64_t) {
            ++sleeps;
            stages.audio.run.eos = 1;
        })) << c.what;
        EXPECT_EQ(sleeps, c.waits ? 1 : 0) << c.what;
    }
}

// A container write that fails ends both writers: the host learns it from
// apiEncodeIsDone without marking any end, and later pushes are refused.
TEST(InterleaveFailures, FailedWriteEndsBothWriters) {
    const std::string path = OutputPath("full_av.flv");
    std::filesystem::create_symlink("/dev/full", path);
    VarnekHandle h = ConfigureAv(path);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    EncoderInstance* inst = FromHandle(h);
    // One picture and one picture's worth of PCM per step, so that neither
    // writer runs a second ahead and holds this single host thread back.
    std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, 1.0 / kFps, 1000, 0.5);
    std::vector<uint8_t> bgra(kWidth * kHeight * 4, 0x40);
    VideoFrameDesc picture{VARNEK_IMAGE_BGRA, kWidth, kHeight, kWidth * 4, bgra.data(),
                           static_cast<int32_t>(bgra.size())};
    AudioBufferDesc block{pcm.data(), static_cast<int32_t>(pcm.size())};
    // Push until the failure shows (the file takes nothing once the first
    // buffer of output is flushed).
    for (int i = 0; i < 2500 && inst->running != 0; ++i) {
        apiEncoderPushVideo(h, &picture, static_cast<int64_t>(i) * 1000 / kFps);
        apiEncoderPushAudio(h, &block);
    }
    EXPECT_EQ(inst->running.load(), 0);
    EXPECT_TRUE(WaitDone(h));
    EXPECT_TRUE(inst->audio->Done());
    EXPECT_TRUE(inst->video->Done());
    EXPECT_FALSE(inst->audio->Ended());
    EXPECT_FALSE(inst->video->Ended());
    EXPECT_EQ(apiEncoderPushAudio(h, &block), static_cast<int32_t>(0xF5B9FFF0u));
    apiEncoderClose(h);
}

}  // namespace
}  // namespace varnek::test
