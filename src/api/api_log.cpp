// How much FFmpeg prints, for hosts that do not link FFmpeg themselves.
extern "C" {
#include <libavutil/log.h>
}

#include "varnek/varnek.h"

extern "C" {

// FFmpeg's level is one value for the whole process, so this call has no
// handle and reaches every instance and any FFmpeg use of the host's own.
int32_t apiEncoderSetLogLevel(int32_t level) {
    if (level < AV_LOG_QUIET || level > AV_LOG_TRACE) return VARNEK_ERR_LOG_LEVEL;
    av_log_set_level(level);
    return VARNEK_OK;
}

}  // extern "C"
