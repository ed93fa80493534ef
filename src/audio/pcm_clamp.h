// Host float and double PCM made safe for every encoder and the noise
// suppressor: FFmpeg 5.1's AAC encoder spins for good on a sample of 1e7,
// and NaN or an infinity turns into a full-scale click (or worse) on the way
// to any other. Each sample is held to [-1, 1]; NaN and infinities become 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ffmpeg.h"

namespace varnek {

struct PcmBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Host audio thread.
class PcmClamp {
public:
    // The bytes the ingest takes in place of the host's block: the block
    // itself when the format is not float or double and when every sample is
    // within range (one read pass), else a clamped copy (valid until the next
    // call). The host's bytes are never written.
    //
    // `stream`: the bytes go on unconverted, so a sample may straddle two
    // blocks; the bytes of a sample not yet complete are held back and lead
    // the next block. Otherwise each block starts on a sample and its
    // incomplete last sample passes unchanged (the ingest ignores it).
    PcmBytes Take(AVSampleFormat fmt, const uint8_t* data, size_t size, bool stream);

private:
    std::vector<uint8_t> copy_;
    uint8_t held_[8] = {};
    size_t held_bytes_ = 0;
};

}  // namespace varnek
