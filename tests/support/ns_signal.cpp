/*
 * Synthesizes a gated tone in seeded noise, converts it to host PCM and back, and measures how
 * much tone and noise a signal holds. Samples travel as mono floats in 16-bit scale; ToHostPcm and
 * ChannelOf are the two ends of the trip through interleaved formats. MeasureToneBursts relies on
 * the generator's burst timing and sums Goertzel bins over fixed windows. Separately, AvLogCapture
 * redirects FFmpeg's process-wide log callback to one registered object, guarded by a global
 * mutex.
 */
#include "support/ns_signal.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

extern "C" {
#include <libavutil/log.h>
}

namespace varnek::testing {

std::vector<float> ToneBurstsInNoise(int rate, double seconds, uint32_t seed) {
    constexpr double kAmplitude = 8000.0;
    // The tone's RMS is 8000 / sqrt(2), about 5657; 10 dB less power is a factor sqrt(10) in
    // amplitude, so sigma is about 1789.
    const double sigma = kAmplitude / std::sqrt(2.0) / std::sqrt(10.0);
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const bool on = std::fmod(t, kNsBurstPeriod) < kNsBurstOn;
        const double tone = on ? kAmplitude * std::sin(2 * M_PI * kNsToneHz * t) : 0.0;
        x[i] = static_cast<float>(std::lrint(tone + noise(gen)));
    }
    return x;
}

std::vector<uint8_t> ToHostPcm(const std::vector<float>& mono, int channels, AVSampleFormat fmt) {
    const int bps = av_get_bytes_per_sample(fmt);
    std::vector<uint8_t> out(mono.size() * channels * bps);
    uint8_t* p = out.data();
    for (float v : mono) {
        for (int c = 0; c < channels; ++c, p += bps) {
            switch (fmt) {
            case AV_SAMPLE_FMT_S16: { int16_t s = static_cast<int16_t>(v); std::memcpy(p, &s, 2); break; }
            // Values must fit 16 bits here: the fraction is cut off and the integer moves to the
            // upper half, so 1000.7 becomes 1000 * 65536 = 65536000.
            case AV_SAMPLE_FMT_S32: { int32_t s = static_cast<int32_t>(v) * 65536; std::memcpy(p, &s, 4); break; }
            case AV_SAMPLE_FMT_FLT: { float s = v / 32768.0f; std::memcpy(p, &s, 4); break; }
            case AV_SAMPLE_FMT_DBL: { double s = v / 32768.0; std::memcpy(p, &s, 8); break; }
            default: break;
            }
        }
    }
    return out;
}

std::vector<float> ChannelOf(const uint8_t* pcm, size_t bytes, int channels, int channel, AVSampleFormat fmt) {
    const int bps = av_get_bytes_per_sample(fmt);
    // A trailing partial frame is dropped: 10 bytes of stereo S16 give 10 / 4 = 2 frames.
    const size_t frames = bytes / (channels * bps);
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* p = pcm + (i * channels + channel) * bps;
        switch (fmt) {
        case AV_SAMPLE_FMT_S16: { int16_t s; std::memcpy(&s, p, 2); x[i] = s; break; }
        case AV_SAMPLE_FMT_S32: { int32_t s; std::memcpy(&s, p, 4); x[i] = static_cast<float>(s / 65536.0); break; }
        case AV_SAMPLE_FMT_FLT: { float s; std::memcpy(&s, p, 4); x[i] = s * 32768.0f; break; }
        case AV_SAMPLE_FMT_DBL: { double s; std::memcpy(&s, p, 8); x[i] = static_cast<float>(s * 32768.0); break; }
        default: break;
        }
    }
    return x;
}

// Goertzel recursion: one pass keeps two state values, and the return line forms the squared DFT
// magnitude from them. The factor 2 / n makes it an energy: a sinusoid of amplitude A exactly on
// the bin has magnitude A * n / 2, which yields A * A * n / 2. n must not be zero.
double BinEnergy(const float* x, size_t n, double hz, double rate) {
    const double c = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return 2.0 * (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n);
}

namespace {

double Energy(const float* x, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// By Parseval the DFT bins of a window split its energy exactly; the bins
// within +-50 Hz of the tone are its band.
double OutsideToneBand(const float* x, size_t n, double rate) {
    const double spacing = rate / static_cast<double>(n);
    double band = 0;
    // A 0.4 s window has bins 2.5 Hz apart, so 390 to 490 Hz takes 41 of them; the 1e-9 keeps
    // rounding in the additions from losing the last.
    for (double hz = kNsToneHz - 50.0; hz <= kNsToneHz + 50.0 + 1e-9; hz += spacing) band += BinEnergy(x, n, hz, rate);
    return Energy(x, n) - band;
}

}  // namespace

ToneAndNoise MeasureToneBursts(const std::vector<float>& x, int rate, double skip) {
    // Margins keep the burst edges (and the stage's few ms of delay) out;
    // 0.4 s windows put the tone exactly on a bin.
    constexpr double kMargin = 0.05;
    const size_t window = static_cast<size_t>((kNsBurstOn - 2 * kMargin) * rate);
    ToneAndNoise m;
    // Bursts are taken to start at skip, so it must be a whole number of periods. With skip 1 the
    // first windows span 1.05 to 1.45 s for the burst and 1.55 to 1.95 s for the gap.
    for (double t0 = skip; ; t0 += kNsBurstPeriod) {
        const size_t on = static_cast<size_t>((t0 + kMargin) * rate);
        const size_t off = static_cast<size_t>((t0 + kNsBurstOn + kMargin) * rate);
        if (on + window > x.size()) break;
        m.tone += BinEnergy(&x[on], window, kNsToneHz, rate);
        m.noise += OutsideToneBand(&x[on], window, rate);
        if (off + window <= x.size()) m.noise += OutsideToneBand(&x[off], window, rate);
    }
    return m;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

namespace {
std::mutex g_capture_mutex;
// Guarded by g_capture_mutex; a newer capture replaces the pointer, so only one may be alive at a
// time.
AvLogCapture* g_capture = nullptr;
}  // namespace

AvLogCapture::AvLogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = this;
    av_log_set_callback(&AvLogCapture::Callback);
}

AvLogCapture::~AvLogCapture() {
    // Clearing the pointer under the lock matters: a callback already running either finishes its
    // append first or finds null, before mutex_ and lines_ are destroyed.
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    av_log_set_callback(av_log_default_callback);
    g_capture = nullptr;
}

// Any thread that logs through FFmpeg; takes the capture locks.
void AvLogCapture::Callback(void* avcl, int level, const char* fmt, va_list args) {
    if (avcl) return;
    char text[1024];
    // Formatted before locking; text beyond 1023 characters is cut.
    vsnprintf(text, sizeof text, fmt, args);
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (!g_capture) return;
    // Lock order is global, then object; the global lock keeps the capture alive during the
    // append.
    std::lock_guard<std::mutex> inner(g_capture->mutex_);
    g_capture->lines_.push_back({level, text});
}

std::vector<AvLogCapture::Line> AvLogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<AvLogCapture::Line> AvLogCapture::Starting(const std::string& prefix) const {
    std::vector<Line> out;
    for (const Line& l : Lines())
        if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

}  // namespace varnek::testing
