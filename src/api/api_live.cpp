// Live outputs: added before the start; the start makes and starts them.
#include <cstring>

#include "api/answer.h"
#include "api/handle_registry.h"
#include "base/result.h"
#include "instance/encoder_instance.h"
#include "output/live_output.h"
#include "output/output_file.h"
#include "varnek/varnek.h"

using namespace varnek;

namespace {

// The limit is inclusive: 3600 is accepted and 3601 refused.
constexpr int32_t kMaxReconnectSeconds = 3600;

}  // namespace

extern "C" {

int32_t apiEncoderAddLiveOutput(VarnekHandle handle, const char* url) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_LIVE_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        if (inst->start_attempted != 0) return VARNEK_ERR_LIVE_AFTER_START;
        EncoderConfig& c = inst->config;
        if (!url || !*url) return VARNEK_ERR_LIVE_URL;
        // The scan stops at the slot's size, so n equal to that size means no terminator was found
        // in time. In a slot of 8 bytes, 7 characters would fit and 8 be refused.
        const size_t n = strnlen(url, sizeof c.live_urls[0]);
        if (n >= sizeof c.live_urls[0] || !IsExplicitUrl(url)) return VARNEK_ERR_LIVE_URL;
        if (c.live_count >= kMaxLiveOutputs) return VARNEK_ERR_LIVE_TOO_MANY;
        // n + 1 takes the terminator along, which fits because n is below the slot's size. The
        // count rises only after the copy, so a refused URL uses up no slot.
        memcpy(c.live_urls[c.live_count], url, n + 1);
        ++c.live_count;
        return kOk;
    });
}

int32_t apiEncoderSetLiveReconnect(VarnekHandle handle, int32_t seconds) {
    HandleUse use(handle);
    if (!use) return VARNEK_ERR_LIVE_HANDLE;
    return Answered(handle, __func__, [&](EncoderInstance* inst) {
        if (inst->start_attempted != 0) return VARNEK_ERR_LIVE_AFTER_START;
        // 0 passes as a valid setting; a refused value leaves the stored one unchanged.
        if (seconds < 0 || seconds > kMaxReconnectSeconds) return VARNEK_ERR_LIVE_RECONNECT;
        inst->config.live_reconnect_s = seconds;
        return kOk;
    });
}

}  // extern "C"
