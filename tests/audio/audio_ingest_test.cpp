// PCM pushed through the public interface, encoded, and decoded back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/audio_ingest.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/audio_signal.h"
#include "support/lone_stage.h"

namespace varnek::test {
namespace {

constexpr int64_t kTwoSeconds = 88200;  // sample frames at 44100 Hz

void ExpectTone(const DecodedAudio& a, double amplitude, double level_tolerance_db = 1.0) {
    ASSERT_TRUE(a.ok) << a.error;
    for (int c = 0; c < a.channels; ++c) {
        const ToneMeasure m = MeasureTone(a.planes[c], a.sample_rate);
        EXPECT_NEAR(m.freq_hz, 1000.0, 2.0) << "channel " << c;
        EXPECT_NEAR(m.level_db, SineLevelDb(amplitude), level_tolerance_db) << "channel " << c;
    }
}

struct RoundTripCase {
    const char* name;
    const char* ext;
    const char* codec;
    const char* decoder;
    int64_t frame;  // samples of one encoder frame: the length tolerance
};

class AudioRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// 2 s of 44100 Hz stereo S16 in 4096-byte blocks: the file holds as much
// audio as was pushed (within one frame), at the tone's frequency and level.
TEST_P(AudioRoundTrip, DecodesToWhatWasPushed) {
    const RoundTripCase& c = GetParam();
    AudioJob job;
    job.path = OutputPath(std::string("roundtrip_") + c.name + c.ext);
    job.codec = c.codec;
    const AudioJobResult r = RunAudioJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.frames_pushed, kTwoSeconds);

    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.codec, c.decoder);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.channels, 2);
    EXPECT_LE(std::llabs(a.samples() - kTwoSeconds), c.frame) << "decoded " << a.samples();
    ExpectTone(a, job.amplitude);
}

INSTANTIATE_TEST_SUITE_P(Containers, AudioRoundTrip,
                         ::testing::Values(RoundTripCase{"aac", ".mp4", "aac", "aac", 1024},
                                           RoundTripCase{"mp3", ".mp3", "libmp3lame", "mp3float", 1152},
                                           RoundTripCase{"pcm", ".mkv", "pcm_s16le", "pcm_s16le", 1},
                                           RoundTripCase{"vorbis", ".mkv", "libvorbis", "vorbis", 2048},
                                           RoundTripCase{"ac3", ".ac3", "ac3", "ac3", 1536},
                                           RoundTripCase{"mp2", ".mp2", "mp2", "mp2", 1152}),
                         [](const auto& info) { return std::string(info.param.name); });

// Planar float stereo goes through both FIFOs in equal amounts; every sample
// pushed is taken, the short tail included.
TEST(AudioIngest, PlanarStereoFillsBothPlanesEqually) {
    AudioJob job;
    job.path = OutputPath("planes.mp4");
    int64_t bytes_read = -1;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) {
        ASSERT_TRUE(inst->audio->FifoForTests().second());
        EXPECT_EQ(av_fifo_can_read(inst->audio->FifoForTests().first()), 0u);
        EXPECT_EQ(av_fifo_can_read(inst->audio->FifoForTests().second()), 0u);
        bytes_read = inst->audio->BytesReadForTests();
    });
    ASSERT_TRUE(r.done);
    EXPECT_EQ(bytes_read, kTwoSeconds * 2 * 4);
}

struct ResampleCase {
    const char* name;
    int channels;
    int rate;
    AVSampleFormat fmt;
};

class AudioResample : public ::testing::TestWithParam<ResampleCase> {};

// Host formats other than the encoder's arrive as 44100 Hz stereo.
TEST_P(AudioResample, ConvertsToTheEncoderFormat) {
    const ResampleCase& c = GetParam();
    AudioJob job;
    job.path = OutputPath(std::string("resample_") + c.name + ".mkv");
    job.codec = "pcm_s16le";
    job.src_channels = c.channels;
    job.src_rate = c.rate;
    job.src_fmt = c.fmt;
    const AudioJobResult r = RunAudioJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);

    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.channels, 2);
    EXPECT_LE(std::llabs(a.samples() - kTwoSeconds), 256) << "decoded " << a.samples();
    for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(MeasureTone(a.planes[ch], 44100).freq_hz, 1000.0, 2.0);
    if (c.channels <= 2) ExpectTone(a, job.amplitude * (c.channels == 1 ? M_SQRT1_2 : 1.0));
}

INSTANTIATE_TEST_SUITE_P(HostFormats, AudioResample,
                         ::testing::Values(ResampleCase{"mono48k", 1, 48000, AV_SAMPLE_FMT_S16},
                                           ResampleCase{"stereo22k", 2, 22050, AV_SAMPLE_FMT_S16},
                                           ResampleCase{"float44k", 2, 44100, AV_SAMPLE_FMT_FLT},
                                           ResampleCase{"surround", 6, 44100, AV_SAMPLE_FMT_S16}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TailCase {
    const char* name;
    const char* ext;
    int src_rate;
    int enc_rate;
    bool ns;
};

class AudioResampleTail : public ::testing::TestWithParam<TailCase> {};

// What the rate conversion still holds back at the end mark reaches the
// file: as many samples as the pushed audio stands for at the encoder's rate
// (not fewer, and no padding past it), and the last of them still carry the
// tone. With suppression on, its remainder goes through the conversion first.
TEST_P(AudioResampleTail, KeepsEveryPushedSample) {
    const TailCase& c = GetParam();
    AudioJob job;
    job.path = OutputPath(std::string("tail_") + c.name + c.ext);
    job.codec = "pcm_s16le";
    job.src_rate = c.src_rate;
    job.enc_rate = c.enc_rate;
    job.ns = c.ns;
    job.seconds = 0.7;  // ends inside a block
    const AudioJobResult r = RunAudioJob(job);
    ASSERT_EQ(r.encode, VARNEK_OK);
    ASSERT_EQ(r.push, VARNEK_OK);
    ASSERT_TRUE(r.done);

    const DecodedAudio a = DecodeAudio(job.path);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.sample_rate, c.enc_rate);
    const int64_t due = av_rescale_rnd(r.frames_pushed, c.enc_rate, c.src_rate, AV_ROUND_NEAR_INF);
    EXPECT_LE(std::llabs(a.samples() - due), 1) << "decoded " << a.samples() << ", due " << due;
    // One period of the tone at the very end, well above silence.
    const int period = c.enc_rate / 1000;
    ASSERT_GT(a.samples(), period);
    for (int ch = 0; ch < a.channels; ++ch) {
        double sum = 0;
        for (int64_t i = a.samples() - period; i < a.samples(); ++i) sum += double{a.planes[ch][i]} * a.planes[ch][i];
        EXPECT_GT(std::sqrt(sum / period), job.amplitude / 4) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioResampleTail,
                         ::testing::Values(TailCase{"up44to48", ".wav", 44100, 48000, false},
                                           TailCase{"down48to44", ".mkv", 48000, 44100, false},
                                           TailCase{"up22to44", ".mkv", 22050, 44100, false},
                                           TailCase{"ns48to44", ".wav", 48000, 44100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quality-based MP3 gives a VBR stream (a "Xing" header, not "Info") and no
// fixed audio bit rate among the codec options.
TEST(AudioIngest, Mp3VbrQuality) {
    AudioJob job;
    job.path = OutputPath("vbr.mp3");
    job.codec = "libmp3lame";
    job.mp3_vbr = 2;
    bool has_bitrate = true;
    const AudioJobResult r = RunAudioJob(job, [&](EncoderInstance* inst) {
        has_bitrate = av_dict_get(inst->snapshot.codec_opts.get(), "b:a", nullptr, 0) != nullptr;
    });
    ASSERT_TRUE(r.done);
    EXPECT_FALSE(has_bitrate);
    std::ifstream f(job.path, std::ios::binary);
    const std::string head((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(head.find("Xing"), std::string::npos);
    EXPECT_EQ(head.find("Info"), std::string::npos);
    ExpectTone(DecodeAudio(job.path), job.amplitude);
}

// The wait's three thresholds, in bytes of the first FIFO against
// channels x sample_rate (stereo 44100: 882000 bytes make "10 x").
TEST(AudioBackPressure, Thresholds) {
    struct Case {
        const char* what;
        int has_video;
        int queued_video;
        int64_t fill;
        bool waits;
    };
    const int64_t x = 2 * 44100;
    const Case cases[] = {
        {"no video, below 10x", 0, 0, 10 * x - 1, false},
        {"no video, at 10x", 0, 0, 10 * x, true},
        {"video, 25 queued at 25 fps", 1, 25, 10 * x, false},
        {"video, 26 queued", 1, 26, 10 * x, true},
        {"video, short queue, just below 20x", 1, 0, 20 * x - 1, false},
        {"video, short queue, at 20x", 1, 0, 20 * x, true},
        {"video, below 10x whatever is queued", 1, 500, 10 * x - 1, false},
    };
    for (const Case& c : cases) {
        LoneAudioStage stage;
        stage.config.fps = 25.0;
        stage.snapshot.has_video = c.has_video;
        // The video side's queue as the stream table shows it to the audio side.
        PacketQueue video_queue;
        video_queue.nb_packets = c.queued_video;
        stage.output.Streams().At(StreamId::kVideo).queue = &video_queue;
        EXPECT_EQ(AudioPushMustWait(&stage.audio, c.fill), c.waits) << c.what;
    }
}

// A writer that has ended leaves a full FIFO undrained: the push waits until
// the host stops, and the block it held is still queued whole. The blocks
// are larger than the resample buffer and, together, than the FIFOs.
TEST(AudioBackPressure, WaitEndsOnlyAtStop) {
    AudioJob job;
    job.path = OutputPath("stopwait.mp4");
    VarnekHandle h = ConfigureAudio(job);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    apiEncodePushAudioTrailer(h);
    ASSERT_TRUE(WaitDone(h));
    EncoderInstance* inst = FromHandle(h);

    const int64_t frames = 1000000;  // S16 stereo in, one float plane per FIFO
    std::vector<uint8_t> pcm = MakeTone(AV_SAMPLE_FMT_S16, 2, 44100, frames / 44100.0, 1000, 0.5);
    pcm.resize(frames * 4);
    AudioBufferDesc d{pcm.data(), static_cast<int32_t>(pcm.size())};
    ASSERT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);  // below the limit: no wait
    EXPECT_EQ(inst->audio->FifoLevel(), frames * 4);

    // A stop that came before the push would refuse the block instead: the
    // stopper counts its pause from the moment the push is under way.
    std::atomic<bool> pushing{false}, stopped{false};
    std::thread stopper([&] {
        while (!pushing) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stopped = true;
        apiEncoderStop(h);
    });
    pushing = true;
    EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    EXPECT_TRUE(stopped) << "the push returned before the stop";
    stopper.join();
    EXPECT_EQ(inst->audio->FifoLevel(), 2 * frames * 4);
    EXPECT_EQ(static_cast<int64_t>(av_fifo_can_read(inst->audio->FifoForTests().second())), 2 * frames * 4);

    AudioBufferDesc more{pcm.data(), 4096};
    EXPECT_EQ(apiEncoderPushAudio(h, &more), VARNEK_OK);  // stopped: nothing queued
    EXPECT_EQ(inst->audio->FifoLevel(), 2 * frames * 4);
    apiEncoderClose(h);
}

TEST(AudioIngestFailures, ArgumentsAndState) {
    std::vector<uint8_t> pcm(4096);
    AudioBufferDesc d{pcm.data(), 4096};
    EXPECT_EQ(apiEncoderPushAudio(nullptr, &d), static_cast<int32_t>(0xF5BDFFF2u));

    AudioJob job;
    job.path = OutputPath("failures.mkv");
    job.codec = "pcm_s16le";
    VarnekHandle h = ConfigureAudio(job);
    EXPECT_EQ(apiEncoderPushAudio(h, nullptr), static_cast<int32_t>(0xF5BBFFF2u));
    EXPECT_EQ(apiEncoderPushAudio(h, &d), static_cast<int32_t>(0xF5B9FFF0u));  // not started
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    EncoderInstance* inst = FromHandle(h);
    // The writer ends first, so that the record can be bent below.
    apiEncodePushAudioTrailer(h);
    ASSERT_TRUE(WaitDone(h));

    AudioBufferDesc negative{pcm.data(), -1};
    EXPECT_EQ(apiEncoderPushAudio(h, &negative), VARNEK_ERR_AUDIO_BUFFER);
    AudioBufferDesc no_data{nullptr, 4096};
    EXPECT_EQ(apiEncoderPushAudio(h, &no_data), VARNEK_ERR_AUDIO_BUFFER);

    // No encoder context behind the audio stream.
    auto* se = FindStreamEncoder(inst, 0);
    ASSERT_NE(se, nullptr);
    se->stream_index = -1;
    EXPECT_EQ(apiEncoderPushAudio(h, &d), static_cast<int32_t>(0xF5ABFFF2u));
    se->stream_index = 0;

    inst->snapshot.audio_copy = 1;
    EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_ERR_AUDIO_IS_COPY);
    inst->snapshot.audio_copy = 0;

    EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);
    apiEncoderStop(h);
    EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK);  // stopped: accepted, ignored
    apiEncoderClose(h);
}

// Planar host PCM with several channels cannot travel in one buffer.
TEST(AudioIngestFailures, PlanarHostStereoRefused) {
    AudioJob job;
    job.path = OutputPath("planar_host.mkv");
    job.codec = "pcm_s16le";
    job.src_fmt = AV_SAMPLE_FMT_FLTP;
    VarnekHandle h = ConfigureAudio(job);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    std::vector<uint8_t> pcm(4096);
    AudioBufferDesc d{pcm.data(), 4096};
    EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_ERR_AUDIO_SOURCE_FORMAT);
    EXPECT_EQ(VARNEK_RESULT_SITE(VARNEK_ERR_AUDIO_SOURCE_FORMAT), 3140u);
    apiEncoderClose(h);
}

// A start that failed leaves running set but no output: the push says so.
TEST(AudioIngestFailures, NoOutputAfterFailedStart) {
    AudioJob job;
    job.path = OutputPath("noextension");
    VarnekHandle h = ConfigureAudio(job);
    EXPECT_NE(apiEncoderEncode(h), VARNEK_OK);
    std::vector<uint8_t> pcm(4096);
    AudioBufferDesc d{pcm.data(), 4096};
    // A failed start leaves the instance not running.
    EXPECT_EQ(apiEncoderPushAudio(h, &d), static_cast<int32_t>(0xF5B9FFF0u));
    apiEncoderClose(h);
}

}  // namespace
}  // namespace varnek::test
