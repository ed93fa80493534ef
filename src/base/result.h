// Result codes: 1 is success, a failure is -((site << 16) + category).
//
// Inside the library a step that can fail answers an int32_t result: kOk or
// a named VARNEK_ERR_* value. FFmpeg's own codes stay at the FFmpeg call;
// where the last error or a trace wants one, the step hands it out through
// an `int* av_error` beside its result, never as its answer. A question that
// is no failure (is a packet there, does a specifier name a stream) answers
// bool or an enum.
//
// One exception: a wrapper around a single FFmpeg or system call (opening an
// encoder through the hardware seam, setting a resampler's matrix, syncing a
// folder, a file's write or sync) answers that call's own code, AVERROR or
// errno, unchanged. Its caller alone knows which failure value the call's
// failure is, and passes the code on beside it.
#pragma once

#include <cstdint>

#include "varnek/varnek.h"

namespace varnek {

constexpr int32_t kOk = 1;

enum Category : uint32_t {
    kInvalid = VARNEK_CAT_INVALID,
    kFailed = VARNEK_CAT_FAILED,
    kNoMemory = VARNEK_CAT_NO_MEMORY,
    kAudioInvalid = VARNEK_CAT_AUDIO_INVALID,
    kNoEncoder = VARNEK_CAT_NO_ENCODER,
    kNotRunning = VARNEK_CAT_NOT_RUNNING,
    kNsResample = VARNEK_CAT_NS_RESAMPLE,
    kPcmConvert = VARNEK_CAT_PCM_CONVERT,
};

// Builds a value from its parts; the code itself names every value it
// returns by the header's VARNEK_ERR_* constant.
constexpr int32_t Fail(uint32_t site, uint32_t category) {
    return static_cast<int32_t>(0u - ((site << 16) | category));
}

constexpr uint32_t ResultSite(int32_t v) { return (0u - static_cast<uint32_t>(v)) >> 16; }
constexpr uint32_t ResultCategory(int32_t v) { return (0u - static_cast<uint32_t>(v)) & 0xFFFFu; }

static_assert(VARNEK_ERR_IMAGE_FORMAT == static_cast<int32_t>(0xFE724FFEu), "result scheme");

}  // namespace varnek
