/*
 * Drives the noise suppression stage directly, with no encoder or file around it. NsInstance fills
 * in a stage's settings, RunStage pushes host PCM through Process block by block and gathers what
 * is handed on, and the tests compare noise, tone and length with the input. Some tests call
 * DeNoise instead, one 320-sample frame at a time, and must then supply the output FIFO themselves
 * before the first call. A stage carries its FIFOs and suppressor from call to call, so tests that
 * need a clean start build a new one. Return codes and log texts are compared exactly, so a change
 * to either shows up here.
 */
#include "audio/noise_suppression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/lone_stage.h"
#include "support/ns_signal.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace varnek {
namespace {

using testing::AvLogCapture;
using testing::Db;

// The suppressor is released with the stage.
using InstancePtr = std::unique_ptr<test::LoneAudioStage>;

// Builds a stage with suppression switched on for the given host format. The suppressor's own
// rate, ns_sample_rate, is not set here; the test of a refused rate overrides it afterwards.
InstancePtr NsInstance(int channels, int rate, AVSampleFormat fmt, int level) {
    InstancePtr inst = std::make_unique<test::LoneAudioStage>();
    inst->snapshot.src_channels = channels;
    inst->snapshot.src_sample_rate = rate;
    inst->snapshot.src_sample_fmt = fmt;
    inst->snapshot.ns_enabled = 1;
    inst->snapshot.ns_level = level;
    return inst;
}

// What RunStage saw over a whole signal. The flags start out true and are cleared by the first
// push that breaks the rule, and first_failure keeps the earliest error, so one bad push is not
// hidden by later good ones.
struct StageRun {
    std::vector<uint8_t> out;  // everything handed on, in order
    size_t largest_block = 0;
    bool whole_frames = true;
    bool host_untouched = true;
    int32_t first_failure = kOk;
};

// Pushes `pcm` through the stage in blocks of `block` bytes, as the ingest
// would, checking each call's contract on the way.
StageRun RunStage(test::LoneAudioStage* inst, const std::vector<uint8_t>& pcm, size_t block) {
    // Bytes in one packed sample frame, for instance 4 for stereo S16 and 32 for eight float
    // channels. Output is checked against it so that a block never ends between channels.
    const size_t frame_bytes =
        inst->snapshot.src_channels * av_get_bytes_per_sample(AVSampleFormat(inst->snapshot.src_sample_fmt));
    StageRun run;
    std::vector<uint8_t> host, copy;
    for (size_t pos = 0; pos < pcm.size(); pos += block) {
        const size_t n = std::min(block, pcm.size() - pos);
        host.assign(pcm.begin() + pos, pcm.begin() + pos + n);
        copy = host;
        AudioBufferDesc desc{host.data(), static_cast<int32_t>(n)};
        const AudioBufferDesc desc_copy = desc;
        AudioBufferDesc cleaned{};
        const int32_t rc = inst->audio.ns->Process(inst->snapshot, &desc, &cleaned);
        if (rc != kOk && run.first_failure == kOk) run.first_failure = rc;
        // Checked before the return code is acted on, so a push that fails is also held to leaving
        // the host's block and descriptor alone.
        if (host != copy || desc.data != desc_copy.data || desc.size != desc_copy.size) run.host_untouched = false;
        // After a failure the output descriptor is not read, and the run goes on with the next
        // block.
        if (rc != kOk) continue;
        if (cleaned.size % frame_bytes != 0) run.whole_frames = false;
        run.largest_block = std::max(run.largest_block, static_cast<size_t>(cleaned.size));
        // The cleaned bytes are copied out before the next push. A push may succeed with size 0
        // while the stage waits for more input, and then nothing is appended.
        run.out.insert(run.out.end(), cleaned.data, cleaned.data + cleaned.size);
    }
    return run;
}

// ---- The suppressor itself ----------------------------------------------

// The library installs no header for its plain functions; frames cleaned
// through them must match its class interface, which does the same band split
// and suppression at 32000 Hz mono, sample for sample.
TEST(NsSuppressor, PlainFunctionsMatchTheLibraryClassInterface) {
    // Two seconds at 32000 Hz are 64000 samples, which is exactly 200 frames of 320.
    const std::vector<float> signal = testing::ToneBurstsInNoise(32000, 2.0);
    for (int level : {0, 1, 2, 3}) {
        SCOPED_TRACE(level);
        // Suppression depends on the frames heard before, so each level starts with a new stage
        // and a new library object.
        InstancePtr inst = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, level);
        // DeNoise is called without Process, so the test supplies the FIFO that takes the output.
        // Nothing reads from it during the 200 frames, hence the flag that lets it grow.
        inst->audio.ns->fifo_out().reset(av_fifo_alloc2(4096, 1, AV_FIFO_FLAG_AUTO_GROW));

        std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
        ASSERT_EQ(apm->noise_suppression()->set_level(webrtc::NoiseSuppression::Level(level)), 0);
        ASSERT_EQ(apm->noise_suppression()->Enable(true), 0);

        size_t differing = 0;
        for (size_t f = 0; f + kNsFrameSamples <= signal.size(); f += kNsFrameSamples) {
            int16_t ours[kNsFrameSamples];
            webrtc::AudioFrame theirs;
            theirs.sample_rate_hz_ = 32000;
            theirs.num_channels_ = 1;
            theirs.samples_per_channel_ = kNsFrameSamples;
            // Both sides get the same truncated 16-bit samples, and both clean them in place, so
            // the two arrays can be compared directly afterwards.
            for (int i = 0; i < kNsFrameSamples; ++i) ours[i] = theirs.data_[i] = int16_t(signal[f + i]);
            ASSERT_EQ(inst->audio.ns->DeNoise(inst->snapshot, ours), kOk);
            ASSERT_EQ(apm->ProcessStream(&theirs), 0);
            // Differences are added up and checked once per level, so a mismatch gives one failure
            // with a count instead of one for each sample.
            for (int i = 0; i < kNsFrameSamples; ++i) differing += ours[i] != theirs.data_[i];
        }
        EXPECT_EQ(differing, 0u);
    }
}

// Runs the same PCM through a stage with level 0, which is accepted, and one with level 7, which
// is refused. The difference in output is the cost of the refusal.
TEST(NsSuppressor, RefusedPolicyCostsTheFirstFrameOnly) {
    const std::vector<uint8_t> pcm = testing::ToHostPcm(testing::ToneBurstsInNoise(48000, 3.0), 2, AV_SAMPLE_FMT_S16);
    // Counts the bytes handed on plus those still waiting in the output FIFO. Without the second
    // part, a difference in what is waiting at the end would be mistaken for lost audio.
    auto produced = [](test::LoneAudioStage* inst, const StageRun& run) {
        return run.out.size() + av_fifo_can_read(inst->audio.ns->fifo_out().get());
    };

    InstancePtr accepted = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 0);
    const StageRun base = RunStage(accepted.get(), pcm, 4096);

    // Capturing starts after the accepted run, so the lines found belong to the refused one.
    AvLogCapture log;
    InstancePtr refused = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 7);
    const StageRun run = RunStage(refused.get(), pcm, 4096);
    // The refusal is logged but not returned: every push still reports success.
    ASSERT_EQ(run.first_failure, kOk);

    const auto policy = log.Starting("WebRtcNs_set_policy Failed!");
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].text, "WebRtcNs_set_policy Failed!\n");
    EXPECT_EQ(policy[0].level, AV_LOG_ERROR);
    // The suppressor is kept although its policy was refused. Later frames use it without setting
    // the policy again, which is why there is one log line and one lost frame.
    EXPECT_NE(refused->audio.ns->handle(), nullptr);
    // One 10 ms frame is 480 sample frames of 4 bytes at 48000 Hz.
    EXPECT_EQ(produced(accepted.get(), base) - produced(refused.get(), run), 480u * 4u);

    // The later frames are cleaned with the initial policy.
    const auto in = testing::MeasureToneBursts(testing::ChannelOf(pcm.data(), pcm.size(), 2, 0, AV_SAMPLE_FMT_S16),
                                               48000, 1.0);
    const auto out = testing::MeasureToneBursts(
        testing::ChannelOf(run.out.data(), run.out.size(), 2, 0, AV_SAMPLE_FMT_S16), 48000, 1.0);
    // The requested level never took effect, so 3 dB is asked for here, against 6 dB in the tests
    // that run at level 2.
    EXPECT_LT(Db(out.noise / in.noise), -3.0);
}

// A suppressor whose initialisation failed is not run on later frames: each
// frame tries a fresh one instead.
TEST(NsSuppressor, RefusedRateLeavesNoHalfMadeSuppressor) {
    InstancePtr inst = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 0);
    inst->snapshot.ns_sample_rate = 44100;  // the suppressor takes 8, 16, 32 and 48 kHz only
    inst->audio.ns->fifo_out().reset(av_fifo_alloc2(4096, 1, 0));
    AvLogCapture log;
    int16_t frame[kNsFrameSamples] = {};
    // The second round is the real check: it must fail in the same way as the first, with a fresh
    // attempt, and not run on a suppressor left over from it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(inst->audio.ns->DeNoise(inst->snapshot, frame), static_cast<int32_t>(0xF621FFF2u));
        EXPECT_EQ(inst->audio.ns->handle(), nullptr);
    }
    const auto lines = log.Starting("WebRtcNs_Init Failed!");
    // One line for each of the two frames shows that initialisation was tried again.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "WebRtcNs_Init Failed!\n");
    EXPECT_EQ(lines[0].level, AV_LOG_ERROR);
    EXPECT_EQ(av_fifo_can_read(inst->audio.ns->fifo_out().get()), 0u);

    // The stage itself refuses a rate its fixed frames do not fit.
    std::vector<uint8_t> host(4096, 0);
    AudioBufferDesc desc{host.data(), 4096};
    AudioBufferDesc cleaned{};
    // Process turns the rate down with its own error code, different from the one DeNoise gives
    // above. The frame length is fixed at 320 samples, which is 10 ms at 32000 Hz but not at 44100
    // Hz.
    EXPECT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), VARNEK_ERR_NS_RATE);
}

// ---- The stage on whole signals -----------------------------------------

struct QualityCase {
    int rate;
    int channels;
    AVSampleFormat fmt;
    size_t block;  // bytes per push
};

class NsStageQuality : public ::testing::TestWithParam<QualityCase> {};

// Pushes 3 s of bursts through the stage in one host format and block size, then checks the
// contract of each push, the total length, and the noise and tone in each channel.
TEST_P(NsStageQuality, CleansNoiseKeepsToneAndDuration) {
    const QualityCase c = GetParam();
    const std::vector<float> mono = testing::ToneBurstsInNoise(c.rate, 3.0);
    const std::vector<uint8_t> pcm = testing::ToHostPcm(mono, c.channels, c.fmt);
    const size_t frame_bytes = c.channels * av_get_bytes_per_sample(c.fmt);

    InstancePtr inst = NsInstance(c.channels, c.rate, c.fmt, 2);
    const StageRun run = RunStage(inst.get(), pcm, c.block);
    ASSERT_EQ(run.first_failure, kOk);
    EXPECT_TRUE(run.host_untouched);
    EXPECT_TRUE(run.whole_frames);
    // No push may hand on more bytes than the largest block the host pushes, even when output has
    // piled up inside the stage.
    EXPECT_LE(run.largest_block, c.block);

    // What is still inside the stage at the end is its latency: at most a
    // suppressor frame, a 10 ms regrouping at 44100 Hz, the resamplers' delay
    // and the output of one frame or one block waiting to be handed on.
    const double missing_ms = 1000.0 * (pcm.size() - run.out.size()) / frame_bytes / c.rate;
    // For stereo S16 at 48000 Hz, 3840 bytes short would be 960 sample frames, or 20 ms.
    EXPECT_GE(missing_ms, 0.0);
    EXPECT_LE(missing_ms, 30.0);

    // The mono signal is the source of all the host channels, so one measurement of it serves as
    // the reference for each of them.
    const auto in = testing::MeasureToneBursts(mono, c.rate, 1.0);
    const AVChannelLayout layout = LayoutForChannels(c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
        SCOPED_TRACE(ch);
        const std::vector<float> got = testing::ChannelOf(run.out.data(), run.out.size(), c.channels, ch, c.fmt);
        // The low frequency channel, index 2 in 2.1, must come back silent. It is skipped after
        // that, as there is no tone or noise in it to measure.
        if (av_channel_layout_channel_from_index(&layout, ch) == AV_CHAN_LOW_FREQUENCY) {  // no part in the mix
            EXPECT_EQ(*std::max_element(got.begin(), got.end()), 0.0f);
            continue;
        }
        const auto out = testing::MeasureToneBursts(got, c.rate, 1.0);
        EXPECT_LE(Db(out.noise / in.noise), -6.0);
        EXPECT_NEAR(Db(out.tone / in.tone), 0.0, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NsStageQuality,
    ::testing::Values(QualityCase{48000, 2, AV_SAMPLE_FMT_S16, 4096},
                      QualityCase{44100, 2, AV_SAMPLE_FMT_S16, 4096},
                      // Beyond the 88200 bytes a fixed regrouping buffer held.
                      QualityCase{44100, 2, AV_SAMPLE_FMT_S16, 100000},
                      // Shorter than one 640-byte frame, and not a whole 10 ms group.
                      QualityCase{48000, 2, AV_SAMPLE_FMT_S16, 300},
                      QualityCase{44100, 2, AV_SAMPLE_FMT_S16, 1000},
                      QualityCase{48000, 6, AV_SAMPLE_FMT_S16, 12288},
                      // Every other layout the library takes: mono, 2.1, quad, 7.1.
                      QualityCase{48000, 1, AV_SAMPLE_FMT_S16, 4096},
                      QualityCase{48000, 3, AV_SAMPLE_FMT_S16, 6144},
                      QualityCase{44100, 4, AV_SAMPLE_FMT_S16, 8192},
                      QualityCase{48000, 8, AV_SAMPLE_FMT_FLT, 32768},
                      // Other sample formats go through 16-bit and back.
                      QualityCase{48000, 2, AV_SAMPLE_FMT_FLT, 8192},
                      QualityCase{44100, 2, AV_SAMPLE_FMT_S32, 8192}),
    [](const ::testing::TestParamInfo<QualityCase>& info) {
        // Gives names such as 48000Hz_2ch_s16_300B. The block size has to be part of it, because
        // some cases differ in nothing else and gtest needs unique names.
        const QualityCase& c = info.param;
        return std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) + "ch_" +
               av_get_sample_fmt_name(c.fmt) + "_" + std::to_string(c.block) + "B";
    });

TEST(NsStage, BlockShorterThanAFrameWaits) {
    InstancePtr inst = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 0);
    std::vector<uint8_t> host(400, 0x11);  // 100 sample frames, about 66 at 32000 Hz
    AudioBufferDesc desc{host.data(), 400};
    AudioBufferDesc cleaned{};
    ASSERT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), kOk);
    // Waiting for more input is a success with nothing to hand on, not an error.
    EXPECT_EQ(cleaned.size, 0);
    EXPECT_EQ(inst->audio.ns->handle(), nullptr);  // no frame reached the suppressor
    EXPECT_GT(av_fifo_can_read(inst->audio.ns->fifo_in().get()), 0u);
    // The input FIFO holds 16-bit mono at the suppressor's rate, so a whole frame would be 640
    // bytes. About 66 samples take some 132.
    EXPECT_LT(av_fifo_can_read(inst->audio.ns->fifo_in().get()), size_t(kNsFrameSamples) * 2);
}

// 1024 sample frames at 48000 Hz become about 682 at 32000 Hz. That fills two frames of 320 and
// leaves a rest, so the expected lines are the start, the resampling, two frames and the end.
TEST(NsStage, TracesEachStep) {
    InstancePtr inst = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 0);
    std::vector<uint8_t> host = testing::ToHostPcm(testing::ToneBurstsInNoise(48000, 1024 / 48000.0), 2,
                                                   AV_SAMPLE_FMT_S16);
    ASSERT_EQ(host.size(), 4096u);
    AudioBufferDesc desc{host.data(), 4096};
    AudioBufferDesc cleaned{};
    AvLogCapture log;
    ASSERT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), kOk);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& l : lines) EXPECT_EQ(l.level, AV_LOG_DEBUG) << l.text;
    EXPECT_EQ(lines[0].text, "apiLivePushAudio DeNoise start size:4096 \n");
    int out = 0, in = 0, frame = 0, max = 0;
    ASSERT_EQ(sscanf(lines[1].text.c_str(), "DeNoise out_nb_samples:%d in_nb_samples:%d", &out, &in), 2);
    EXPECT_EQ(in, 1024);
    // The resampler may hold some samples back, so the count is not exact. Anything from 662 to
    // 702 still makes two frames.
    EXPECT_NEAR(out, 682, 20);
    // The number read from the line is put back into the expected text, so the wording is checked
    // to the last character without fixing the count.
    EXPECT_EQ(lines[1].text, "DeNoise out_nb_samples:" + std::to_string(out) + " in_nb_samples:1024\n");
    for (int i : {2, 3}) {
        ASSERT_EQ(sscanf(lines[i].text.c_str(), "DeNoise noise_frame_size:%d out_nb_samples:%d out_max_nb_samples:%d",
                         &frame, &out, &max),
                  3);
        EXPECT_EQ(frame, 320);
        EXPECT_EQ(lines[i].text, "DeNoise noise_frame_size:320 out_nb_samples:" + std::to_string(out) +
                                     " out_max_nb_samples:" + std::to_string(max) + "\n");
    }
    // The end line reports the output before part of it is handed on, so what left in `cleaned` is
    // added to what is still in the FIFO.
    EXPECT_EQ(lines[4].text, "apiLivePushAudio DeNoise end size:" +
                                 std::to_string(av_fifo_can_read(inst->audio.ns->fifo_out().get()) + cleaned.size) +
                                 " \n");
}

// ---- Refusals -----------------------------------------------------------

struct RefusalCase {
    // Shown through SCOPED_TRACE, so a failure tells which case it came from.
    const char* name;
    int channels;
    AVSampleFormat fmt;
    int32_t size;
    bool null_data;
    int32_t expected;
};

// Each case spoils one property of an otherwise usable block. The nine-channel one, for example,
// has 4608 bytes, exactly 256 of its 18-byte frames, so its size is not what gets it refused.
TEST(NsStage, RefusesUnusableInputOnEveryPush) {
    const RefusalCase cases[] = {
        {"nine channels", 9, AV_SAMPLE_FMT_S16, 4608, false, static_cast<int32_t>(0xF588FFF2u)},
        {"planar stereo", 2, AV_SAMPLE_FMT_S16P, 4096, false, VARNEK_ERR_NS_SAMPLE_FMT},
        {"empty block", 2, AV_SAMPLE_FMT_S16, 0, false, static_cast<int32_t>(0xF551FFE4u)},
        {"less than a sample frame", 2, AV_SAMPLE_FMT_S16, 3, false, static_cast<int32_t>(0xF551FFE4u)},
        {"no data", 2, AV_SAMPLE_FMT_S16, 4096, true, static_cast<int32_t>(0xF551FFE4u)},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        InstancePtr inst = NsInstance(c.channels, 48000, c.fmt, 0);
        std::vector<uint8_t> host(8192, 0x22);
        AudioBufferDesc desc{c.null_data ? nullptr : host.data(), c.size};
        // The second push shows that a refusal leaves nothing behind that would let the same input
        // through later.
        for (int push = 0; push < 2; ++push) {
            // The output starts with a size of 1, so finding 0 afterwards proves that Process
            // cleared it and did not just leave it alone.
            AudioBufferDesc cleaned{host.data(), 1};
            EXPECT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), c.expected);
            EXPECT_EQ(cleaned.size, 0);
        }
        // A refusal may come before the output FIFO is made, so a null one counts as empty.
        EXPECT_EQ(inst->audio.ns->fifo_out() ? av_fifo_can_read(inst->audio.ns->fifo_out().get()) : 0u, 0u);
    }
}

TEST(NsStage, RefusesAHostFormatChangedUnderway) {
    std::vector<uint8_t> host(4096, 0);
    AudioBufferDesc desc{host.data(), 4096};
    AudioBufferDesc cleaned{};
    InstancePtr inst = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 0);
    // The first accepted push fixes the host format that later pushes are held to.
    ASSERT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), kOk);

    // A block of 4096 bytes is 1024 stereo frames but only 341 whole ones with six channels.
    inst->snapshot.src_channels = 6;  // fewer sample frames per block than the resampler would read
    EXPECT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), VARNEK_ERR_NS_FORMAT_CHANGED);
    // The channel count goes back first, so the next refusal is due to the rate alone.
    inst->snapshot.src_channels = 2;
    inst->snapshot.src_sample_rate = 44100;
    EXPECT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), VARNEK_ERR_NS_FORMAT_CHANGED);
    inst->snapshot.src_sample_rate = 48000;
    // With the original format restored the same stage works again: the refusals did not spoil its
    // state.
    EXPECT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), kOk);
}

TEST(NsStage, PassesTheHostBlockOnWhenSwitchedOff) {
    InstancePtr inst = NsInstance(2, 48000, AV_SAMPLE_FMT_S16, 0);
    inst->snapshot.ns_enabled = 0;
    std::vector<uint8_t> host(100, 0x33);
    AudioBufferDesc desc{host.data(), 100};
    AudioBufferDesc cleaned{};
    ASSERT_EQ(inst->audio.ns->Process(inst->snapshot, &desc, &cleaned), kOk);
    // The output is the host's own pointer, not a copy, so it is valid only as long as the host's
    // block is.
    EXPECT_EQ(cleaned.data, host.data());
    EXPECT_EQ(cleaned.size, 100);
    // Switched off, the stage does not even set up its input FIFO.
    EXPECT_EQ(inst->audio.ns->fifo_in(), nullptr);
}

}  // namespace
}  // namespace varnek
