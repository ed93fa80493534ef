#include "instance/instance.h"

#include "base/result.h"
#include "log/debug_log.h"
#include "log/traces.h"

namespace varnek {

namespace {

// Without crash safety the trailer is written here, so that the answer is
// the only place a host learns whether the file could be completed.
int32_t CloseOutput(EncoderInstance* inst) {
    inst->output.Finish();
    const int32_t outcome = inst->output.Outcome();
    inst->output.Release();
    return outcome;
}

}  // namespace

void WakeCallsForClose(EncoderInstance* inst) {
    inst->stop = 1;
    inst->video->StopInput();
}

int32_t CloseInstance(EncoderInstance* inst) {
    DebugLog(trace::kCloseIn);
    inst->stop = 1;
    inst->video->StopInput();
    inst->Sink().Close();

    // Every thread of the run before anything is released, whatever the
    // flags say now: each side reads the other's counts through the stream
    // table until its own threads end.
    inst->video->Join();
    inst->audio->Join();
    for (auto& t : inst->tracks)
        if (t) t->Join();
    inst->video->ReleaseRing();
    // Their input ended with the writers; each ends within its bound.
    inst->output.CloseLive();

    const int32_t result = CloseOutput(inst);

    inst->video->ReleaseRest();
    inst->audio->Release();

    delete inst;
    SetLogCloseFlag(true);
    DebugLog(trace::kCloseOut);
    return result;
}

}  // namespace varnek
