/*
 * Builds the last-error text and keeps it under a mutex. Record() and RecordResult() both compose
 * a line with FormatFailure() in a stack buffer and pass it to Store(), which alone replaces the
 * text that Text() and CopyTo() read. MarkRunEnded() copies the current text as the cause, so it
 * has to follow the Record() it refers to; RecordResult() later appends that cause to refusals.
 */
#include "base/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/failure_words.h"
#include "base/result.h"

extern "C" {
#include <libavutil/error.h>
}

namespace varnek {

namespace {

// Counted per thread across all instances, so a failure stored by another thread does not disturb
// a before-and-after comparison.
thread_local uint64_t t_records = 0;

}  // namespace

size_t Utf8Fit(const char* s, size_t length, size_t room) {
    if (length <= room) return length;
    // Drop the last character of the first `room` bytes when it lost bytes
    // to the cut; only the bytes kept are read.
    const auto byte = [s](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Steps back over at most four continuation bytes to just past the lead byte. With "ab" plus a
    // three-byte character and room 4, lead goes from 4 to 3, then to 2; need is 3 but only 2
    // bytes are left, so the answer is 2.
    size_t lead = room;
    while (lead > 0 && room - lead < 4 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
    // Reached with room 0, or when every kept byte is a continuation byte and there is no
    // character start to cut at.
    if (lead == 0) return room;
    --lead;
    const unsigned char b = byte(lead);
    const size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return room - lead < need ? lead : room;
}

void FormatFailure(char* out, size_t room, const char* where, const char* step, int32_t value, int av_error) {
    if (room == 0) return;
    char ffmpeg[AV_ERROR_MAX_STRING_SIZE + 2] = "";
    if (av_error != 0) {
        ffmpeg[0] = ':';
        ffmpeg[1] = ' ';
        av_strerror(av_error, ffmpeg + 2, AV_ERROR_MAX_STRING_SIZE);
    }
    char code[16] = "";
    if (value != 0) std::snprintf(code, sizeof code, " (0x%08X)", static_cast<uint32_t>(value));
    const int n = std::snprintf(out, room, "%s: %s%s%s", where, step, ffmpeg, code);
    if (n < 0) {
        out[0] = '\0';
        return;
    }
    // snprintf cuts at a byte; a long path may end in half a character.
    if (static_cast<size_t>(n) >= room) out[Utf8Fit(out, static_cast<size_t>(n), room - 1)] = '\0';
}

void LastError::Record(const char* where, int32_t value, int av_error, const char* step_format, ...) {
    char step[kLastErrorCap];
    va_list args;
    va_start(args, step_format);
    const int n = std::vsnprintf(step, sizeof step, step_format, args);
    va_end(args);
    if (n < 0) step[0] = '\0';
    // n is the untruncated length, while step holds only its first sizeof step - 1 bytes.
    if (n >= static_cast<int>(sizeof step)) step[Utf8Fit(step, static_cast<size_t>(n), sizeof step - 1)] = '\0';
    char text[kLastErrorCap];
    FormatFailure(text, sizeof text, where, step, value, av_error);
    Store(text);
}

void LastError::Store(const char* text) {
    ++t_records;
    const size_t length = std::strlen(text);
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(text_, text, length + 1);
    length_ = length;
}

void LastError::MarkRunEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty cause_ means none is kept yet; later failures leave the first one in place.
    if (cause_[0] == '\0') std::memcpy(cause_, text_, length_ + 1);
}

void LastError::RecordResult(const char* where, int32_t value) {
    const char* words = FailureWords(value);
    char step[64];
    if (!words) {
        // The site is the upper half of the negated value: 0xFE724FFE negates to 0x018DB002,
        // giving site 397.
        std::snprintf(step, sizeof step, "failure of site %u", ResultSite(value));
        words = step;
    }
    char text[kLastErrorCap];
    FormatFailure(text, sizeof text, where, words, value, 0);
    if (MeansNotRunning(value)) {
        char cause[kLastErrorCap];
        {
            // The lock ends with this block because Store() takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            std::memcpy(cause, cause_, sizeof cause);
        }
        if (cause[0] != '\0') {
            const size_t used = std::strlen(text);
            const int n = std::snprintf(text + used, sizeof text - used, ", after %s", cause);
            if (n > 0 && used + static_cast<size_t>(n) >= sizeof text)
                text[used + Utf8Fit(text + used, static_cast<size_t>(n), sizeof text - used - 1)] = '\0';
        }
    }
    Store(text);
}

uint64_t LastError::RecordsOnThisThread() { return t_records; }

std::string LastError::Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(text_, length_);
}

void LastError::CopyTo(char* text, size_t size) const {
    if (size == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // With size 1 the room is 0, so only the terminator is written.
    const size_t n = Utf8Fit(text_, length_, size - 1);
    std::memcpy(text, text_, n);
    text[n] = '\0';
}

}  // namespace varnek
