// Crash-safe recording: what the interval changes at the muxer and the
// encoder, the periodic push of written data to the disk, and the finishing
// of a fragmented MP4 at a normal end.
//
// Thread ownership
//   starting thread  CrashSafeOutput(), PrepareHeader(), Opened()  -> before any writer runs
//   writer threads   AfterWrite()                                   -> caller holds the output's mux lock
//   sync thread      (inside PeriodicSync)                          -> its own descriptor of the file
//   last writer      Finish()                                       -> through OutputFile::WriterEnded(),
//                                                                      after the trailer, the other writers
//                                                                      ended; the close only when no writer
//                                                                      was started
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/ffmpeg.h"
#include "output/mp4_finish.h"
#include "output/periodic_sync.h"

namespace varnek {

constexpr int32_t kCrashSafeOff = 0;
constexpr int32_t kCrashSafeMinMs = 100;
constexpr int32_t kCrashSafeMaxMs = 10000;

// 0 (off) or an interval in [kCrashSafeMinMs, kCrashSafeMaxMs].
constexpr bool CrashSafeIntervalValid(int32_t interval_ms) {
    return interval_ms == kCrashSafeOff || (interval_ms >= kCrashSafeMinMs && interval_ms <= kCrashSafeMaxMs);
}

// The MP4/MOV family (muxers mp4, mov, ipod, 3gp, 3g2, psp): written as
// fragments and finished as a regular file.
bool IsFragmentedMp4Muxer(const AVOutputFormat* ofmt);

// GOP in frames for an encoded video stream whose host set none: the
// default, shortened so that a key frame comes at least once per interval.
int32_t CrashSafeGop(int32_t default_gop, double fps, int32_t interval_ms);

class CrashSafeOutput {
public:
    explicit CrashSafeOutput(int32_t interval_ms) : interval_us_(int64_t{interval_ms} * 1000) {}

    // Before avformat_write_header: the muxer options into *opts (merged
    // with what is there) and the context's flush setting.
    void PrepareHeader(AVFormatContext* oc, AVDictionary** opts);
    // Once the output file is open: the descriptor the syncs use (a sync of
    // any descriptor of the file pushes all of its data).
    void Opened(const std::string& path);

    // After each packet written, mux lock held. Once per interval: the
    // muxer's buffers to the system, and a sync requested. kOk, or
    // VARNEK_ERR_OUTPUT_INCOMPLETE when the muxer's flush failed, with its
    // AVERROR in *av_error.
    int32_t AfterWrite(AVFormatContext* oc, int64_t now_us, int* av_error);
    int32_t AfterWrite(AVFormatContext* oc, int* av_error);

    // After the trailer and the file's close: the last sync, then for the
    // MP4 family, when `remux` (a complete file at a local path), the regular
    // file (the fragmented one stays on failure). A failed sync of the run
    // answers kLastSync, before any remux. finished(): whether a regular MP4
    // replaced the fragments.
    FinishResult Finish(const std::string& path, bool remux, const FinishIo& io = SystemFinishIo());

    // The index before the media, for progressive download: the finish then
    // remuxes instead of indexing in place. Before the start.
    void SetFrontIndex(bool on) { front_index_ = on; }

    bool fragmented() const { return fragmented_; }
    bool finished() const { return finished_; }
    int64_t interval_us() const { return interval_us_; }
    int64_t syncs() const { return sync_ ? sync_->completed() : 0; }

private:
    int64_t interval_us_;
    bool fragmented_ = false;
    bool flush_muxer_ = false;  // the muxer buffers data of its own that av_write_frame(NULL) writes
    bool finished_ = false;
    bool front_index_ = false;
    std::string muxer_;
    int64_t next_flush_us_ = -1;  // writer threads, under the mux lock
    std::unique_ptr<PeriodicSync> sync_;
};

}  // namespace varnek
