// Test tones: generation in any interleaved sample format, and measurement
// of frequency and level in decoded audio.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace varnek::test {

// Interleaved PCM of a sine tone, the same in every channel. amplitude is a
// fraction of full scale.
std::vector<uint8_t> MakeTone(AVSampleFormat fmt, int channels, int rate, double seconds, double freq_hz,
                              double amplitude);

struct ToneMeasure {
    double freq_hz = 0;   // from zero crossings
    double level_db = -200;  // RMS relative to full scale (a full-scale sine is -3.01)
};

// Measures the middle of `samples` (the first and last `edge_s` seconds are
// left out, where encoders ramp in and out).
ToneMeasure MeasureTone(const std::vector<float>& samples, int rate, double edge_s = 0.25);

// RMS level in dB of a sine of this amplitude (fraction of full scale).
double SineLevelDb(double amplitude);

}  // namespace varnek::test
