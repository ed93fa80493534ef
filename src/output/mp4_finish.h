// The finishing step of a crash-safe MP4/MOV recording: the fragmented file
// becomes a regular one with its index at the front, and the path never holds
// a broken file on the way.
//
// Thread ownership
//   closing thread  FinishFragmentedMp4()  -> alone; the muxer that wrote the
//                                            fragments has closed the file
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/staged_file.h"

namespace varnek {

// File calls of the finishing step (the staged file's); the defaults are
// the system's. Tests put failing ones in (a full disk, a refused rename).
using FinishIo = StagedFileIo;
const FinishIo& SystemFinishIo();

// The step that failed; kNone when the regular file is in place.
enum class FinishStep {
    kNone,
    kOpenInput,   // the fragmented file cannot be opened or has no streams
    kCreateTemp,  // no temporary file in the output's directory
    kOpenOutput,  // output context, streams or header refused
    kCopy,        // reading or writing a packet, or the trailer (faststart pass included)
    kSync,        // the temporary file cannot be flushed to disk
    kRename,      // the temporary file cannot replace the output
    kLastSync,    // the recording's own last sync to the disk failed (crash safety)
};
const char* FinishStepName(FinishStep step);

struct FinishResult {
    // kOk when the regular file is in place; else
    // VARNEK_ERR_CRASH_SAFE_NOT_FINISHED (the fragmented file stays), or
    // VARNEK_ERR_OUTPUT_INCOMPLETE for kLastSync (the recording itself is
    // not on the disk).
    int32_t value = kOk;
    FinishStep failed = FinishStep::kNone;
    const char* call = "";  // the FFmpeg or system call that failed, "" for none
    int av_error = 0;       // its AVERROR code (AVERROR(errno) for a system call)
    int64_t bytes = 0;      // size of the finished file
    bool ok() const { return value == kOk; }
};

// Remuxes the fragmented MP4 at `path` with muxer `muxer` (the one that
// wrote it: mp4, mov, ipod, 3gp, 3g2, psp): stream copy with the time stamps
// as read and each sample's duration as its fragment states it (where the
// fragments read whole, see ReadFragmentDurations), index at the front, into a
// temporary file in the same directory that is flushed to disk and renamed
// over `path`. On any failure the temporary file is removed, `path` keeps the
// fragmented file untouched, and a trace names the step and the error.
FinishResult FinishFragmentedMp4(const std::string& path, const char* muxer, const FinishIo& io = SystemFinishIo());

}  // namespace varnek
