// What the host can read about a run while it goes on: the statistics and
// the last error. The instance owns it; the pipelines hold a reference.
//
// Thread ownership
//   any thread  stats, last_error, FailRun() -> each guards itself (see stats.h, last_error.h)
#pragma once

#include <atomic>
#include <cstdint>

#include "base/last_error.h"
#include "base/stats.h"
#include "base/run_signal.h"

namespace varnek {

struct RunReport {
    Stats stats;
    LastError last_error;

    // Any library thread whose failure ends the encoding: says why in the
    // last error, with the failure's named value, and the state, then clears
    // running. The text comes first, so that a host refused because running
    // is 0 can read the cause; the store wakes every wait of the run.
    void FailRun(RunMark& running, const char* where, const char* step, int32_t value, int av_error = 0) {
        last_error.Record(where, value, av_error, "%s", step);
        last_error.MarkRunEnded();
        stats.Failed();
        running = 0;
    }
};

}  // namespace varnek
