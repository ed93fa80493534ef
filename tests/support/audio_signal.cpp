/*
 * Generates a sine tone as raw PCM and measures the level and pitch of decoded samples, so a test
 * can compare what went into an encoder with what came out. The measurement takes one channel of
 * float samples, and SineLevelDb gives the level to expect for the generated amplitude.
 */
#include "support/audio_signal.h"

#include <cmath>
#include <cstring>

namespace varnek::test {

std::vector<uint8_t> MakeTone(AVSampleFormat fmt, int channels, int rate, double seconds, double freq_hz,
                              double amplitude) {
    const int64_t n = static_cast<int64_t>(seconds * rate);
    const int bps = av_get_bytes_per_sample(fmt);
    std::vector<uint8_t> out(static_cast<size_t>(n) * channels * bps);
    uint8_t* p = out.data();
    for (int64_t i = 0; i < n; ++i) {
        const double v = amplitude * std::sin(2.0 * M_PI * freq_hz * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c) {
            // fmt must be one of the packed types U8, S16, S32, FLT or DBL, as any other value is
            // written as an 8-byte double while p advances by bps.
            switch (fmt) {
                case AV_SAMPLE_FMT_U8: *p = static_cast<uint8_t>(std::lround(v * 127.0) + 128); break;
                case AV_SAMPLE_FMT_S16: {
                    const int16_t s = static_cast<int16_t>(std::lround(v * 32767.0));
                    std::memcpy(p, &s, 2);
                    break;
                }
                case AV_SAMPLE_FMT_S32: {
                    const int32_t s = static_cast<int32_t>(std::llround(v * 2147483647.0));
                    std::memcpy(p, &s, 4);
                    break;
                }
                case AV_SAMPLE_FMT_FLT: {
                    const float s = static_cast<float>(v);
                    std::memcpy(p, &s, 4);
                    break;
                }
                default: {
                    const double s = v;
                    std::memcpy(p, &s, 8);
                    break;
                }
            }
            p += bps;
        }
    }
    return out;
}

ToneMeasure MeasureTone(const std::vector<float>& samples, int rate, double edge_s) {
    ToneMeasure m;
    const int64_t edge = static_cast<int64_t>(edge_s * rate);
    const int64_t begin = edge, end = static_cast<int64_t>(samples.size()) - edge;
    // With under 0.1 s left between the edges the defaults of 0 Hz and -200 dB are returned; 0.25
    // s edges thus need 0.6 s of input.
    if (end - begin < rate / 10) return m;
    double sum = 0;
    for (int64_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / static_cast<double>(end - begin));
    m.level_db = rms > 0 ? 20.0 * std::log10(rms) : -200;
    // Upward zero crossings, interpolated between samples.
    double first = -1, last = -1;
    int64_t crossings = 0;
    for (int64_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Samples of -0.1 and 0.3 put the crossing 0.25 of a step past the earlier one.
            const double t = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    // n crossings enclose n - 1 periods: 3 of them spread over 88.2 samples at 44100 Hz give 1000
    // Hz.
    if (crossings > 1) m.freq_hz = static_cast<double>(crossings - 1) * rate / (last - first);
    return m;
}

// Amplitude 0.5 gives about -9.03 dB. The amplitude must be above 0.
double SineLevelDb(double amplitude) { return 20.0 * std::log10(amplitude / std::sqrt(2.0)); }

}  // namespace varnek::test
