// PCM pushes that end inside a sample frame: the bytes of the partial frame
// lead the track's next push, so no sample is lost and no channel shifts,
// whatever the split points; only a partial frame left at the end is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "varnek/varnek.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace varnek::test {
namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 9000;  // per track: several of the odd pushes below

// Channel c of track k: a tone of its own, on the 16-bit grid so that every
// format under test carries it exactly.
double Sample(int track, int channel, int i) {
    const double hz = 300 + 170 * channel + 55 * track;
    const double v = 0.4 * std::sin(2 * M_PI * hz * i / kRate) + 0.01 * (channel + 1);
    return std::round(v * 32768) / 32768;
}

std::vector<uint8_t> TrackPcm(int track, int channels, AVSampleFormat fmt) {
    const int bps = av_get_bytes_per_sample(fmt);
    std::vector<uint8_t> pcm(static_cast<size_t>(kFrames) * channels * bps);
    for (int i = 0; i < kFrames; ++i)
        for (int c = 0; c < channels; ++c) {
            uint8_t* at = &pcm[(static_cast<size_t>(i) * channels + c) * bps];
            const double v = Sample(track, c, i);
            if (fmt == AV_SAMPLE_FMT_S16) {
                const int16_t s = static_cast<int16_t>(std::lrint(v * 32768));
                std::memcpy(at, &s, 2);
            } else {
                const float f = static_cast<float>(v);
                std::memcpy(at, &f, 4);
            }
        }
    return pcm;
}

struct RemainderCase {
    const char* name;
    int channels;
    AVSampleFormat fmt;   // host format (planar only for mono, as pushes take it)
    const char* codec;    // lossless, so every sample comes back as pushed
    std::vector<int> splits;  // push sizes in bytes, repeated until the PCM is used up
};

class PcmRemainder : public ::testing::TestWithParam<RemainderCase> {};

// Two tracks pushed alternately with different split points, so a remainder
// carried across tracks would show as well as one lost within a track. The
// last push of each track ends 1 byte short of a whole frame: that byte is
// dropped at the end, the whole frames before it are not.
TEST_P(PcmRemainder, EverySampleComesBackInItsChannel) {
    const RemainderCase& c = GetParam();
    const std::string path = OutputPath(std::string("remainder_") + c.name + ".mkv");
    VarnekHandle h = apiEncoderCreate();
    ASSERT_NE(h, nullptr);
    apiEncoderSetOutputPath(h, path.c_str());
    apiEncoderSetAudioSrcContext2(h, c.channels, kRate, c.fmt);
    apiEncoderSetAudioEncodeContext(h, c.channels, kRate);
    apiEncoderSetAudioCodec(h, c.codec);
    int32_t second = 0;
    ASSERT_EQ(apiEncoderAddAudioTrack(h, c.channels, kRate, c.fmt, &second), VARNEK_OK);
    ASSERT_EQ(apiEncoderEncode(h), VARNEK_OK);

    const int frame = c.channels * av_get_bytes_per_sample(c.fmt);
    std::vector<std::vector<uint8_t>> pcm = {TrackPcm(0, c.channels, c.fmt), TrackPcm(1, c.channels, c.fmt)};
    for (auto& p : pcm) p.resize(p.size() - frame + 1);  // a partial last frame
    const int32_t numbers[2] = {0, second};
    size_t off[2] = {0, 0};
    size_t step[2] = {0, 1};  // the tracks walk the split table out of step
    while (off[0] < pcm[0].size() || off[1] < pcm[1].size()) {
        for (int k = 0; k < 2; ++k) {
            if (off[k] >= pcm[k].size()) continue;
            const size_t want = static_cast<size_t>(c.splits[step[k]++ % c.splits.size()]);
            const size_t n = std::min(want, pcm[k].size() - off[k]);
            AudioBufferDesc d{pcm[k].data() + off[k], static_cast<int32_t>(n)};
            ASSERT_EQ(apiEncoderPushAudioTrack(h, numbers[k], &d), VARNEK_OK) << "track " << k << " at " << off[k];
            off[k] += n;
        }
    }
    apiEncodePushAudioTrailer(h);
    ASSERT_TRUE(WaitDone(h));
    apiEncoderClose(h);

    for (int k = 0; k < 2; ++k) {
        const DecodedAudio a = DecodeAudio(path, k);
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_EQ(a.channels, c.channels);
        // Whole frames only: the trailing partial frame is the one loss.
        EXPECT_EQ(a.samples(), kFrames - 1) << "track " << k;
        const int n = static_cast<int>(std::min<int64_t>(a.samples(), kFrames - 1));
        for (int ch = 0; ch < c.channels; ++ch) {
            int wrong = 0;
            int first_wrong = -1;
            for (int i = 0; i < n; ++i)
                if (std::fabs(a.planes[ch][i] - Sample(k, ch, i)) > 0.25 / 32768) {
                    if (first_wrong < 0) first_wrong = i;
                    ++wrong;
                }
            EXPECT_EQ(wrong, 0) << "track " << k << " channel " << ch << ", first at sample " << first_wrong;
        }
    }
}

// Split points: single bytes, sizes prime to every frame size, and one push
// that completes a carried frame and ends inside the next.
const std::vector<int> kOdd = {1, 4093, 7, 1001, 3, 2047, 5};

INSTANTIATE_TEST_SUITE_P(
    Splits, PcmRemainder,
    ::testing::Values(
        // A converted push (S16 to float, float to 16-bit, planar to packed).
        RemainderCase{"mono_s16", 1, AV_SAMPLE_FMT_S16, "pcm_f32le", kOdd},
        RemainderCase{"mono_fltp", 1, AV_SAMPLE_FMT_FLTP, "pcm_s16le", kOdd},
        RemainderCase{"stereo_s16", 2, AV_SAMPLE_FMT_S16, "pcm_f32le", kOdd},
        RemainderCase{"stereo_flt", 2, AV_SAMPLE_FMT_FLT, "pcm_s16le", kOdd},
        RemainderCase{"six_s16", 6, AV_SAMPLE_FMT_S16, "pcm_f32le", kOdd},
        RemainderCase{"six_flt", 6, AV_SAMPLE_FMT_FLT, "flac", kOdd},
        RemainderCase{"eight_s16", 8, AV_SAMPLE_FMT_S16, "pcm_f32le", kOdd},
        RemainderCase{"eight_flt", 8, AV_SAMPLE_FMT_FLT, "pcm_s16le", {11, 13, 9}},
        // The host's format is the encoder's: bytes go on unconverted.
        RemainderCase{"six_s16_same", 6, AV_SAMPLE_FMT_S16, "pcm_s16le", kOdd},
        RemainderCase{"stereo_flt_same", 2, AV_SAMPLE_FMT_FLT, "pcm_f32le", kOdd}),
    [](const ::testing::TestParamInfo<RemainderCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varnek::test
