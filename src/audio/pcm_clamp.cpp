#include "audio/pcm_clamp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace varnek {

namespace {

int FloatSampleBytes(AVSampleFormat fmt) {
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_FLT: return 4;
        case AV_SAMPLE_FMT_DBL: return 8;
        default: return 0;
    }
}

// Host bytes carry no alignment promise: samples are read through memcpy.
template <class T>
bool AllInRange(const uint8_t* p, size_t samples) {
    // Checked a stretch at a time without a branch per sample, so that the
    // compiler can vectorise the common, clean case.
    constexpr size_t kStretch = 256;
    for (size_t i = 0; i < samples; i += kStretch) {
        const size_t end = std::min(samples, i + kStretch);
        bool in = true;
        for (size_t j = i; j < end; ++j) {
            T v;
            std::memcpy(&v, p + j * sizeof(T), sizeof(T));
            in &= std::fabs(v) <= T(1);  // false for NaN too
        }
        if (!in) return false;
    }
    return true;
}

template <class T>
void ClampAll(uint8_t* p, size_t samples) {
    for (size_t j = 0; j < samples; ++j) {
        T v;
        std::memcpy(&v, p + j * sizeof(T), sizeof(T));
        v = std::isfinite(v) ? std::clamp(v, T(-1), T(1)) : T(0);
        std::memcpy(p + j * sizeof(T), &v, sizeof(T));
    }
}

}  // namespace

PcmBytes PcmClamp::Take(AVSampleFormat fmt, const uint8_t* data, size_t size, bool stream) {
    const int bps = FloatSampleBytes(fmt);
    if (bps == 0) return {data, size};
    if (!stream) held_bytes_ = 0;
    const size_t total = held_bytes_ + size;
    const size_t whole = stream ? total / bps * bps : size;
    if (held_bytes_ == 0 && whole == size) {
        const bool in = bps == 4 ? AllInRange<float>(data, size / 4) : AllInRange<double>(data, size / 8);
        if (in) return {data, size};
    }
    if (whole < held_bytes_) {  // still short of a whole sample
        std::memcpy(held_ + held_bytes_, data, size);
        held_bytes_ = total;
        return {data, 0};
    }
    const size_t from_host = whole - held_bytes_;
    copy_.resize(whole);
    std::memcpy(copy_.data(), held_, held_bytes_);
    std::memcpy(copy_.data() + held_bytes_, data, from_host);
    held_bytes_ = total - whole;
    std::memcpy(held_, data + from_host, held_bytes_);
    if (bps == 4)
        ClampAll<float>(copy_.data(), whole / 4);
    else
        ClampAll<double>(copy_.data(), whole / 8);
    return {copy_.data(), whole};
}

}  // namespace varnek
