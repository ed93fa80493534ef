// Starting a run's worker thread, for every stage alike.
#pragma once

#include <system_error>
#include <thread>

#include "base/ffmpeg.h"
#include "base/last_error.h"
#include "base/result.h"

namespace varnek {

// Host thread, inside the encode start: `entry(stage)` on a new thread in
// *thread. kOk, or VARNEK_ERR_THREAD_START told through `errors` when the
// system refuses (std::thread throws then, which must not reach the host).
template <typename Stage>
int32_t StartWorker(std::thread* thread, void (*entry)(Stage*), Stage* stage, LastError& errors) {
    try {
        *thread = std::thread(entry, stage);
    } catch (const std::system_error& e) {
        return errors.Fail("apiEncoderEncode", VARNEK_ERR_THREAD_START, "std::thread", AVERROR(e.code().value()));
    }
    return kOk;
}

}  // namespace varnek
