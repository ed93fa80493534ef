// Host float and double PCM outside full scale: FFmpeg's AAC encoder spins
// for good on one sample of 1e7..1e9, and NaN or an infinity reaches other
// encoders as noise or a full-scale click. Every such sample is clamped to
// [-1, 1], NaN and infinities become 0, before any encoder (or the noise
// suppressor) sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/audio_file.h"
#include "support/audio_run.h"
#include "varnek/varnek.h"

namespace varnek::test {
namespace {

constexpr int kRate = 44100;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kLoud[] = {1e7, -1e8, 1e9, std::nan(""), kInf, -kInf, 1.5, -1.0000001};

double Clamped(double v) { return std::isfinite(v) ? std::clamp(v, -1.0, 1.0) : 0.0; }

enum class Check { kSameAsClamped, kExactFloat, kExactS16 };

struct Case {
    const char* name;
    const char* codec;
    const char* ext;
    AVSampleFormat fmt;  // host format: DBL mono or FLT stereo
    bool ns;
    size_t block;        // bytes per push
    Check check;
    // Silence after a lone sample: FFmpeg reads back no Opus file of fewer
    // samples than the encoder's delay.
    size_t lone_pad = 0;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Host PCM of these sample values, the same in every channel.
std::vector<uint8_t> Host(const Case& c, const std::vector<double>& values) {
    const int channels = c.fmt == AV_SAMPLE_FMT_DBL ? 1 : 2;
    std::vector<uint8_t> out;
    for (double v : values)
        for (int ch = 0; ch < channels; ++ch) {
            uint8_t bytes[8];
            const size_t n = av_get_bytes_per_sample(c.fmt);
            if (c.fmt == AV_SAMPLE_FMT_DBL) {
                std::memcpy(bytes, &v, n);
            } else {
                const float f = static_cast<float>(v);
                std::memcpy(bytes, &f, n);
            }
            out.insert(out.end(), bytes, bytes + n);
        }
    return out;
}

// Encodes the values and decodes the file. The end must be reached within
// the bound; an encoder that spins would hold the close for good, so the
// process ends with a failure instead.
DecodedAudio Encode(const Case& c, const std::vector<double>& values, const std::string& name) {
    AudioJob job;
    job.path = OutputPath(std::string(c.name) + "-" + name + "." + c.ext);
    job.codec = c.codec;
    job.src_fmt = c.fmt;
    job.src_channels = c.fmt == AV_SAMPLE_FMT_DBL ? 1 : 2;
    job.enc_channels = job.src_channels;
    job.src_rate = job.enc_rate = kRate;
    job.ns = c.ns;
    VarnekHandle h = ConfigureAudio(job);
    EXPECT_EQ(apiEncoderEncode(h), VARNEK_OK);
    std::vector<uint8_t> pcm = Host(c, values);
    for (size_t off = 0; off < pcm.size(); off += c.block) {
        AudioBufferDesc d{pcm.data() + off, static_cast<int32_t>(std::min(c.block, pcm.size() - off))};
        EXPECT_EQ(apiEncoderPushAudio(h, &d), VARNEK_OK) << name;
    }
    apiEncodePushAudioTrailer(h);
    if (!WaitDone(h)) {
        fprintf(stderr, "%s, %s: apiEncodeIsDone never answered 1\n", c.name, name.c_str());
        fflush(stderr);
        std::_Exit(1);
    }
    EXPECT_EQ(apiEncoderClose(h), VARNEK_OK);
    DecodedAudio audio = DecodeAudio(job.path);
    EXPECT_TRUE(audio.ok) << name << ": " << audio.error;
    return audio;
}

class LoudPcm : public ::testing::TestWithParam<Case> {};

// A tone with a run of each loud value in it, and each value alone as the
// only sample of the encoding: every encoding ends, and the file holds the
// samples as if they had been pushed clamped.
TEST_P(LoudPcm, IsClampedBeforeTheEncoder) {
    const Case c = GetParam();
    std::vector<double> tone(kRate / 2);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(2 * M_PI * 1000.0 * i / kRate);
    std::vector<double> loud = tone, clamped = tone;
    for (size_t k = 0; k < std::size(kLoud); ++k)
        for (size_t i = 2000 + k * 2000; i < 2000 + k * 2000 + 64; ++i) {
            loud[i] = kLoud[k];
            clamped[i] = Clamped(kLoud[k]);
        }

    // The runs in the tone, then each value alone (the references of those
    // are shared by the values that clamp alike).
    std::vector<std::pair<std::vector<double>, std::vector<double>>> runs = {{loud, clamped}};
    for (double v : kLoud) {
        std::vector<double> lone(1 + c.lone_pad, 0.0), lone_clamped = lone;
        lone[0] = v;
        lone_clamped[0] = Clamped(v);
        runs.push_back({lone, lone_clamped});
    }
    std::map<std::vector<double>, DecodedAudio> references;
    for (size_t r = 0; r < runs.size(); ++r) {
        const std::string name = r == 0 ? "tone" : "alone" + std::to_string(r);
        SCOPED_TRACE(name);
        const DecodedAudio got = Encode(c, runs[r].first, name);
        ASSERT_FALSE(got.planes.empty());
        for (const auto& plane : got.planes)
            for (float s : plane) ASSERT_TRUE(std::isfinite(s));

        const std::vector<double>& want = runs[r].second;
        if (c.check == Check::kSameAsClamped) {
            auto ref = references.find(want);
            if (ref == references.end()) ref = references.emplace(want, Encode(c, want, name + "-ref")).first;
            ASSERT_EQ(got.planes.size(), ref->second.planes.size());
            for (size_t ch = 0; ch < got.planes.size(); ++ch) {
                const std::vector<float>& a = got.planes[ch];
                const std::vector<float>& b = ref->second.planes[ch];
                ASSERT_EQ(a.size(), b.size());
                const auto at = std::mismatch(a.begin(), a.end(), b.begin());
                EXPECT_TRUE(at.first == a.end()) << "channel " << ch << " differs from sample " << at.first - a.begin();
            }
            continue;
        }
        // Lossless: the decoded samples are the clamped ones (16-bit: to the
        // nearest step).
        const double step = c.check == Check::kExactS16 ? 1.0 / 32768 : 0.0;
        for (const auto& plane : got.planes) {
            ASSERT_EQ(plane.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(plane[i], static_cast<float>(want[i]), step) << "sample " << i;
        }
    }
}

const Case kCases[] = {
    {"aac", "aac", "mp4", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"aac_stereo_float_ns", "aac", "mp4", AV_SAMPLE_FMT_FLT, true, 4096, Check::kSameAsClamped},
    {"libvorbis", "libvorbis", "ogg", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"libopus", "libopus", "mkv", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped, 4096},
    {"ac3", "ac3", "mkv", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"eac3", "eac3", "mkv", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"wmav2", "wmav2", "asf", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"nellymoser", "nellymoser", "flv", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"libmp3lame", "libmp3lame", "mp3", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"mp2", "mp2", "mkv", AV_SAMPLE_FMT_DBL, false, 4096, Check::kSameAsClamped},
    {"flac", "flac", "flac", AV_SAMPLE_FMT_DBL, false, 4096, Check::kExactS16},
    {"pcm_f32le", "pcm_f32le", "wav", AV_SAMPLE_FMT_DBL, false, 4096, Check::kExactFloat},
    // Host and encoder both take interleaved float: the bytes pass unconverted,
    // in blocks that end inside a sample.
    {"pcm_f32le_unconverted", "pcm_f32le", "wav", AV_SAMPLE_FMT_FLT, false, 4094, Check::kExactFloat},
};

INSTANTIATE_TEST_SUITE_P(Encoders, LoudPcm, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnek::test
