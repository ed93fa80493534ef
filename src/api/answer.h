// How an export that can fail ends: a failure that no step described on its
// way is recorded in the instance's last error with the value's words.
#pragma once

#include <cstdint>
#include <new>

#include "instance/encoder_instance.h"
#include "base/last_error.h"

namespace varnek {

// The calling host thread; call(inst) is the export's work after its handle
// check. A value below 1 is a failure; an exception that no step caught is
// answered as such, never as a state the instance is not in.
template <class Call>
int32_t Answered(VarnekHandle handle, const char* where, Call&& call) {
    EncoderInstance* inst = FromHandle(handle);
    const uint64_t before = LastError::RecordsOnThisThread();
    int32_t r;
    try {
        r = call(inst);
    } catch (const std::bad_alloc&) {
        r = VARNEK_ERR_OUT_OF_MEMORY;
    } catch (...) {
        r = VARNEK_ERR_INTERNAL;
    }
    if (r < 1 && LastError::RecordsOnThisThread() == before) inst->report.last_error.RecordResult(where, r);
    return r;
}

}  // namespace varnek
