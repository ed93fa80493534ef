// The replay buffer: set before the start, saved from any host thread.
#include <string>

#include "api/answer.h"
#include "api/handle_registry.h"
#include "instance/encoder_instance.h"
#include "base/result.h"
#include "varnek/varnek.h"

using namespace varnek;

namespace {

constexpr int32_t kMaxReplaySeconds = 3600;
constexpr int32_t kMaxReplayMegabytes = 65536;

}  // namespace

extern "C" {

int32_t apiEncoderSetReplayBuffer(VarnekHandle handle, int32_t seconds, int32_t max_megabytes) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_REPLAY_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        if (inst->start_attempted != 0) return VARNEK_ERR_REPLAY_AFTER_START;
        if (seconds < 0 || seconds > kMaxReplaySeconds) return VARNEK_ERR_REPLAY_SETTING;
        if (seconds > 0 && (max_megabytes < 1 || max_megabytes > kMaxReplayMegabytes))
            return VARNEK_ERR_REPLAY_SETTING;
        inst->config.replay_seconds = seconds;
        inst->config.replay_max_mb = seconds > 0 ? max_megabytes : 0;
        return kOk;
    });
}

// Any host thread, beside the pushes and the writers: the buffer takes its
// own lock only to reference what it holds. A close meanwhile waits for the
// save to end.
int32_t apiEncoderSaveReplay(VarnekHandle handle, const char* path) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_REPLAY_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        ReplayBuffer* replay = inst->output.replay();
        if (!replay || !inst->output.HeaderWritten()) return VARNEK_ERR_REPLAY_OFF;
        if (!path || !*path) return VARNEK_ERR_REPLAY_PATH;
        std::string why;
        const int32_t r = replay->Save(path, &why);
        if (r != kOk) inst->report.last_error.Record(__func__, r, 0, "replay to \"%s\": %s", path, why.c_str());
        return r;
    });
}

}  // extern "C"
