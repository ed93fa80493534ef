// The last failure of an instance in words, for apiEncoderGetLastError.
//
// Thread ownership
//   any thread  Record(), Text(), CopyTo()  -> mutex_, held only to copy the text
// The text is formatted before the lock is taken and nothing is allocated, so
// a failing writer thread never waits on a reader for longer than a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace varnek {

// Room for one text, terminator included: the longest output path and more.
constexpr size_t kLastErrorCap = 2048;

// How many bytes of the UTF-8 text s (`length` bytes) fit in `room` bytes
// without splitting a character; only the bytes that fit are read.
size_t Utf8Fit(const char* s, size_t length, size_t room);

// "<where>: <step>[: <FFmpeg's text of av_error>][ (0x<value>)]", cut to fit
// `room` bytes with its terminator. where: the export or thread; step: what
// failed, ending in the FFmpeg call when one failed; value: the named failure
// (what the export returns; for a thread, or an export that answers 1 all
// the same, the value of what ended the run); 0 only for a text that is no
// failure of its own; av_error: what the FFmpeg call returned (0 when none
// failed).
void FormatFailure(char* out, size_t room, const char* where, const char* step, int32_t value, int av_error);

class LastError {
public:
    // Any thread. Replaces the text kept so far; step is printf-style.
    void Record(const char* where, int32_t value, int av_error, const char* step_format, ...)
        __attribute__((format(printf, 5, 6)));
    // The same for a step without arguments; returns value, so that a
    // failure site can read "return last_error.Fail(...)".
    int32_t Fail(const char* where, int32_t value, const char* step, int av_error = 0) {
        Record(where, value, av_error, "%s", step);
        return value;
    }
    // Any thread, after recording a failure that ends the encoding (the
    // start, a worker thread): the first such text stays the cause that a
    // later "not running" refusal names.
    void MarkRunEnded();
    // Any thread, at the end of an export that failed without describing
    // the failure on its way: the value's words, and for a refusal because
    // the encoding ended, what ended it.
    void RecordResult(const char* where, int32_t value);
    // Texts recorded by the calling thread so far: an export compares them
    // before and after its work to see whether a step described its failure.
    static uint64_t RecordsOnThisThread();

    // Any thread: the text, empty when nothing failed.
    std::string Text() const;
    // Any thread: NUL-terminated into size bytes (size >= 1), cut on a
    // character boundary.
    void CopyTo(char* text, size_t size) const;

private:
    void Store(const char* text);

    mutable std::mutex mutex_;
    char text_[kLastErrorCap] = "";   // guarded by mutex_
    size_t length_ = 0;               // guarded by mutex_
    char cause_[kLastErrorCap] = "";  // guarded by mutex_
};

}  // namespace varnek
