// Noise suppression through the public interface: pushed PCM encoded to a
// file with and without suppression, decoded back and measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "instance/encoder_instance.h"
#include "support/audio_file.h"
#include "support/audio_run.h"
#include "support/ns_signal.h"
#include "varnek/varnek.h"

namespace varnek {
namespace {

using testing::Db;

// The decoded file beside the number of sample frames pushed into it, so that a test can hold the
// output length against the input length. The count stays 0 when the encoder could not be
// configured.
struct Encoded {
    test::DecodedAudio audio;
    int64_t frames_pushed = 0;
};

// 3 s of the tone bursts in noise, stereo S16, pushed in 4096-byte blocks
// into a pcm_s16le .mkv at the host's own rate.
Encoded EncodeBursts(int rate, bool suppress) {
    test::AudioJob job;
    job.path = test::OutputPath("ns_" + std::to_string(rate) + (suppress ? "_on" : "_off") + ".mkv");
    job.codec = "pcm_s16le";
    job.src_channels = 2;
    job.src_rate = rate;
    job.enc_channels = 2;
    job.enc_rate = rate;
    const std::vector<uint8_t> pcm = testing::ToHostPcm(testing::ToneBurstsInNoise(rate, 3.0), 2, AV_SAMPLE_FMT_S16);

    Encoded e;
    VarnekHandle h = test::ConfigureAudio(job);
    EXPECT_NE(h, nullptr);
    // Gtest's ASSERT macros need a function returning void, so a null handle is reported with
    // EXPECT and then ends the run here.
    if (!h) return e;
    // Suppression is set up ahead of apiEncoderEncode. With `suppress` false both calls are
    // skipped and the same PCM is encoded as it came.
    if (suppress) {
        EXPECT_EQ(apiEncoderEnableNs(h), VARNEK_OK);
        EXPECT_EQ(apiEncoderSetNsLevel(h, 2), VARNEK_OK);
    }
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_OK);
    std::vector<uint8_t> host, copy;
    // A full block is 1024 stereo frames. At 48000 Hz the 576000 bytes make 140 full blocks and a
    // last one of 2560 bytes, still a whole number of 4-byte frames, so the division that counts
    // frames below loses nothing.
    for (size_t off = 0; off < pcm.size(); off += 4096) {
        host.assign(pcm.begin() + off, pcm.begin() + std::min(pcm.size(), off + 4096));
        // A push must not write into the host's memory, so the bytes are kept here and the
        // descriptor just below, to be compared after the call.
        copy = host;
        const AudioBufferDesc desc{host.data(), static_cast<int32_t>(host.size())};
        const AudioBufferDesc before = desc;
        EXPECT_EQ(apiEncoderPushAudio(h, &desc), VARNEK_OK);
        EXPECT_TRUE(host == copy && desc.data == before.data && desc.size == before.size)
            << "the host's block changed at byte " << off;
        e.frames_pushed += static_cast<int64_t>(host.size() / 4);
    }
    // The trailer ends the input. Waiting and closing come before decoding, so that the file is
    // finished when it is read back.
    EXPECT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    EXPECT_TRUE(test::WaitDone(h));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
    e.audio = test::DecodeAudio(job.path);
    return e;
}

class NsEncoded : public ::testing::TestWithParam<int> {};

// The run without suppression is the reference, so whatever encoding and decoding do to the signal
// is in both halves of each ratio.
TEST_P(NsEncoded, SuppressionCleansTheEncodedAudio) {
    const int rate = GetParam();
    const Encoded off = EncodeBursts(rate, false);
    const Encoded on = EncodeBursts(rate, true);
    ASSERT_TRUE(off.audio.ok) << off.audio.error;
    ASSERT_TRUE(on.audio.ok) << on.audio.error;
    ASSERT_EQ(on.audio.channels, 2);
    ASSERT_EQ(on.audio.sample_rate, rate);

    // The stage keeps back at most its latency, and never adds audio.
    EXPECT_EQ(off.audio.samples(), off.frames_pushed);
    EXPECT_LE(on.audio.samples(), on.frames_pushed);
    // The 30 ms allowed are 1440 sample frames at 48000 Hz and 1323 at 44100 Hz.
    EXPECT_GE(on.audio.samples(), on.frames_pushed - rate * 30 / 1000);

    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const auto plain = testing::MeasureToneBursts(off.audio.planes[ch], rate, 1.0);
        const auto cleaned = testing::MeasureToneBursts(on.audio.planes[ch], rate, 1.0);
        // Noise has to fall by 6 dB or more while the tone stays within 3 dB, so merely turning
        // the whole signal down would not pass.
        EXPECT_LE(Db(cleaned.noise / plain.noise), -6.0);
        EXPECT_NEAR(Db(cleaned.tone / plain.tone), 0.0, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(HostRates, NsEncoded, ::testing::Values(48000, 44100),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Hz"; });

// A mono microphone track with suppression beside a stereo track 0
// without: the same noisy bursts pushed to both, and only the track's
// noise falls.
TEST(NsEncodedTrack, AMonoTrackIsCleanedAndTrackZeroIsNot) {
    constexpr int kRate = 48000;
    test::AudioJob job;
    job.path = test::OutputPath("ns_track.mkv");
    job.codec = "pcm_s16le";
    job.src_channels = job.enc_channels = 2;
    job.src_rate = job.enc_rate = kRate;
    VarnekHandle h = test::ConfigureAudio(job);
    ASSERT_NE(h, nullptr);
    int32_t track = 0;
    ASSERT_EQ(apiEncoderAddAudioTrack(h, 1, kRate, AV_SAMPLE_FMT_S16, &track), VARNEK_OK);
    ASSERT_EQ(apiEncoderSetAudioTrackEncodeContext(h, track, 1, kRate, 0), VARNEK_OK);
    // Level 2 is set on the added track alone. This test makes no call to apiEncoderEnableNs,
    // which leaves track 0 as the reference.
    ASSERT_EQ(apiEncoderSetAudioTrackNs(h, track, 2), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);
    const std::vector<float> bursts = testing::ToneBurstsInNoise(kRate, 3.0);
    std::vector<uint8_t> stereo = testing::ToHostPcm(bursts, 2, AV_SAMPLE_FMT_S16);
    std::vector<uint8_t> mono = testing::ToHostPcm(bursts, 1, AV_SAMPLE_FMT_S16);
    // `off` counts mono bytes. A stereo frame takes twice as many, so doubling offset and size
    // keeps both tracks at the same moment: at 2048 the mono block starts at sample 1024, and so
    // does the stereo block at byte 4096.
    for (size_t off = 0; off < mono.size(); off += 2048) {
        const size_t n = std::min<size_t>(2048, mono.size() - off);
        const AudioBufferDesc m{mono.data() + off, static_cast<int32_t>(n)};
        const AudioBufferDesc st{stereo.data() + 2 * off, static_cast<int32_t>(2 * n)};
        ASSERT_EQ(apiEncoderPushAudio(h, &st), VARNEK_OK);
        ASSERT_EQ(apiEncoderPushAudioTrack(h, track, &m), VARNEK_OK);
    }
    ASSERT_EQ(apiEncodePushAudioTrailer(h), VARNEK_OK);
    ASSERT_TRUE(test::WaitDone(h));
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);

    const test::DecodedAudio plain = test::DecodeAudio(job.path, 0);
    const test::DecodedAudio cleaned = test::DecodeAudio(job.path, 1);
    ASSERT_TRUE(plain.ok) << plain.error;
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    ASSERT_EQ(cleaned.channels, 1);
    EXPECT_GE(cleaned.samples(), static_cast<int64_t>(mono.size() / 2) - kRate * 30 / 1000);
    // Track 0 is the reference: the same bursts, encoded without suppression.
    const auto untouched = testing::MeasureToneBursts(plain.planes[0], kRate, 1.0);
    const auto out = testing::MeasureToneBursts(cleaned.planes[0], kRate, 1.0);
    // Both ratios rest on the reference, so its noise must be above zero for the comparison to
    // mean anything.
    EXPECT_GT(untouched.noise, 0.0);
    EXPECT_LE(Db(out.noise / untouched.noise), -6.0);
    EXPECT_NEAR(Db(out.tone / untouched.tone), 0.0, 3.0);
}

}  // namespace
}  // namespace varnek
