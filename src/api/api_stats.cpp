// Exports that tell the host what an encoding is doing and why it failed.
#include <algorithm>
#include <climits>
#include <cstring>

#include "api/handle_registry.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

extern "C" {

// Any thread; atomics only (see base/stats.h).
int32_t apiEncoderGetStats(VarnekHandle handle, VarnekStats* stats) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_STATS_HANDLE;
    if (!stats) return VARNEK_ERR_STATS_NULL;
    const uint32_t size = stats->size;
    if (size < VARNEK_STATS_SIZE_V1) return VARNEK_ERR_STATS_SIZE;
    EncoderInstance* inst = FromHandle(handle);
    VarnekStats now;
    inst->report.stats.Fill(&now);
    // The pause state keeps its own count and clock.
    now.pauses = inst->timeline.Pauses();
    now.paused_ms = inst->timeline.PausedMicroseconds() / 1000;
    inst->Sink().CompleteStats(&now);
    // With crash safety the last writer finishes the file after the writers'
    // count says done: until then the file is not what DONE promises, and a
    // finishing that failed is the run's failure.
    if (now.state == VARNEK_STATE_DONE && inst->output.FinishPending()) now.state = VARNEK_STATE_FINISHING;
    if (now.state == VARNEK_STATE_DONE && inst->output.Outcome() != kOk) now.state = VARNEK_STATE_FAILED;
    // Once its end is written, the file's own size: the trailer and the
    // regular MP4 that replaced the fragments are counted.
    const int64_t final_bytes = inst->output.FinalBytes();
    if (final_bytes >= 0) now.output_bytes = final_bytes;
    // The buffer is made at the start, before the header: once the header
    // is written it stays until the close.
    if (inst->output.HeaderWritten()) {
        if (const ReplayBuffer* replay = inst->output.replay()) {
            const ReplayHeld held = replay->Held();
            now.replay_held_ms = held.microseconds / 1000;
            now.replay_held_bytes = held.bytes;
            now.replay_saves = held.saves;
            now.replay_saves_failed = held.failed_saves;
        }
    }
    // The live outputs are made by the start before the writers run, and
    // stay until the close.
    if (inst->output.LiveFixed()) {
        const auto& live = inst->output.Live();
        now.live_outputs = static_cast<int32_t>(live.size());
        for (size_t i = 0; i < live.size() && i < 4; ++i) {
            const LiveFigures f = live[i]->Figures();
            now.live[i].state = static_cast<int32_t>(f.state);
            now.live[i].reconnects = static_cast<int32_t>(std::min<int64_t>(f.reconnects, INT32_MAX));
            now.live[i].bytes_sent = f.bytes_sent;
            now.live[i].bit_rate = f.bit_rate;
            now.live[i].gops_dropped = f.gops_dropped;
        }
    }
    // A newer host's struct is longer: only what both know is written.
    const uint32_t filled = std::min<uint32_t>(size, sizeof now);
    now.size = filled;
    std::memcpy(stats, &now, filled);
    return kOk;
}

// Any thread; the last-error lock is held for the copy only.
int32_t apiEncoderGetLastError(VarnekHandle handle, char* text, int32_t size) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_LAST_ERROR_HANDLE;
    if (!text || size < 1) return VARNEK_ERR_LAST_ERROR_BUFFER;
    FromHandle(handle)->report.last_error.CopyTo(text, static_cast<size_t>(size));
    return kOk;
}

}  // extern "C"
