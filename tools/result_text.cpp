/*
 * Formats a library result for error messages in one of three ways, by its sign: zero as a
 * refusal, a positive value as a plain number, and a negative one as hex with the site and
 * category that the library's macros extract from it. CategoryWords supplies the words for the
 * category.
 */
#include "result_text.h"

#include <varnek/varnek.h>

#include <cstdio>

namespace varnek_encode {

// The strings are literals, so the pointer stays valid; DescribeResult relies on the default case
// giving a non-null text for its %s.
const char* CategoryWords(uint32_t category) {
    switch (category) {
        case VARNEK_CAT_INVALID:
            return "invalid argument or state (null handle, empty text, unknown code, output path without an "
                   "extension, unusable picture, container header that cannot be written)";
        case VARNEK_CAT_FAILED:
            return "an operation or the creation of a library object failed (pictures, scaler, output context, "
                   "output file, encoder opening, stream-copy source, encoding not running)";
        case VARNEK_CAT_NO_MEMORY: return "a buffer or FIFO cannot be allocated or grown";
        case VARNEK_CAT_AUDIO_INVALID:
            return "invalid argument or unusable setting, mostly on the audio side (unsupported channel count, no "
                   "audio stream, audio resampler that cannot be created)";
        case VARNEK_CAT_NO_ENCODER: return "the encoder named for a stream was not found";
        case VARNEK_CAT_NOT_RUNNING: return "audio pushed while encoding is not running";
        case VARNEK_CAT_NS_RESAMPLE: return "a resampler of the noise suppression cannot be created or failed";
        case VARNEK_CAT_PCM_CONVERT: return "the PCM cannot be converted to the encoder's format";
        default: return "unknown category";
    }
}

std::string DescribeResult(int32_t result) {
    char text[512];
    if (result == 0) {
        std::snprintf(text, sizeof text, "0 (refused; for the encode start: no audio encoder found)");
    } else if (result > 0) {
        std::snprintf(text, sizeof text, "%d", result);
    } else {
        const uint32_t site = VARNEK_RESULT_SITE(result);
        const uint32_t category = VARNEK_RESULT_CATEGORY(result);
        // This one code is compared whole before any category is looked up, so that it gets
        // wording of its own.
        const char* words =
            result == VARNEK_ERR_NOT_AVAILABLE ? "the call is not available in this build" : CategoryWords(category);
        std::snprintf(text, sizeof text, "0x%08X (site %u, category 0x%04X: %s)", static_cast<uint32_t>(result), site,
                      category, words);
    }
    // Copied into the returned std::string, so the local buffer may go.
    return text;
}

}  // namespace varnek_encode
