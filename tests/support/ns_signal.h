// Synthetic test signal of the noise suppression and its measurement: a
// 440 Hz tone over white noise, with the tone measured by Goertzel filters and
// the noise as the energy outside +-50 Hz of the tone.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace varnek::testing {

constexpr double kNsToneHz = 440.0;
// The suppressor treats a steady tone as noise (it takes as much off it as
// off the noise), so the tone is gated: on for the first half of every second.
constexpr double kNsBurstPeriod = 1.0;
constexpr double kNsBurstOn = 0.5;

// Mono, in 16-bit scale: tone of amplitude 8000 during the bursts over white
// Gaussian noise 10 dB below the tone's power.
std::vector<float> ToneBurstsInNoise(int rate, double seconds, uint32_t seed = 1);

// Interleaved host PCM with `mono` in every channel; S16, S32, FLT or DBL.
std::vector<uint8_t> ToHostPcm(const std::vector<float>& mono, int channels, AVSampleFormat fmt);
// One channel of interleaved host PCM, in 16-bit scale.
std::vector<float> ChannelOf(const uint8_t* pcm, size_t bytes, int channels, int channel, AVSampleFormat fmt);

// Energy of the DFT bin at `hz` of x[0..n), as the energy of a sinusoid there.
double BinEnergy(const float* x, size_t n, double hz, double rate);

struct ToneAndNoise {
    double tone = 0;   // tone energy inside the bursts
    double noise = 0;  // energy outside +-50 Hz of the tone, in and between bursts
};
// Measured in the inner part of each burst and each gap from `skip` seconds
// on, over whole windows that `x` holds.
ToneAndNoise MeasureToneBursts(const std::vector<float>& x, int rate, double skip);

double Db(double ratio);

// Collects the av_log lines logged without a context while it lives.
class AvLogCapture {
public:
    struct Line {
        int level;
        std::string text;
    };
    AvLogCapture();
    ~AvLogCapture();
    AvLogCapture(const AvLogCapture&) = delete;
    AvLogCapture& operator=(const AvLogCapture&) = delete;
    std::vector<Line> Lines() const;
    // Lines whose text begins with `prefix`.
    std::vector<Line> Starting(const std::string& prefix) const;

private:
    static void Callback(void* avcl, int level, const char* fmt, va_list args);
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace varnek::testing
