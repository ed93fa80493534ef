// The output container: its format context, the header state, the one write
// path of the writers, the table of the streams they feed, and the end of the
// file: the trailer, and with crash safety the finishing of a fragmented MP4.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ffmpeg.h"
#include "base/run_report.h"
#include "base/run_signal.h"
#include "output/crash_safe.h"
#include "output/live_output.h"
#include "output/replay_buffer.h"
#include "output/stream_table.h"
#include "platform/staged_file.h"

namespace varnek {

// FFmpeg 5.1 keeps no codec context in AVStream: the output file owns one
// encoder context per encoded output stream, kept with the stream's index.
struct StreamEncoder {
    int stream_index = -1;
    std::string codec_name;  // looked up again by name when the codecs are opened
    CodecContextPtr ctx;
};

// Thread ownership
//   host thread    Allocate(), OpenFile(), SetCrashSafe(), WriteHeader(), AddWriters()
//                                            -> at the start, before any writer runs
//   writer threads Write()                   -> mutex_ around the muxer call and the
//                                               crash-safe flush after it; the replay
//                                               buffer's reference under its own lock
//   writer threads WriterEnded()             -> the last one to end ends the live outputs'
//                                               input; with crash safety it runs Finish(), alone
//   host thread    AddLiveOutput()           -> at the start, before any writer runs; the
//                                               list is fixed afterwards (each its own lock)
//   host thread    Size()                    -> mutex_, as the writes and the trailer take it, so
//                                               the I/O context is never read mid-write; after
//                                               the trailer the stored size, which the crash-safe
//                                               finish (outside mutex_) replaces by the regular
//                                               file's
//   any thread     Position()                -> atomic, stored under mutex_ after each write
//   any thread     stream look-up, Streams(), HeaderWritten(), FinishPending()
//                                            -> the container's streams and the writers'
//                                               table are fixed after the start; clocks and
//                                               flags are atomics
//   any thread     Changes()                 -> every wait of the run (the stream table's
//                                               signals, atomics and leaf locks)
//   close          Finish(), Release()       -> once no writer runs; Finish() does nothing when
//                                               the last writer ran it
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // avformat_alloc_output_context2 for this muxer name (null: guessed from
    // the path): kOk, or VARNEK_ERR_OUTPUT_CONTEXT with FFmpeg's code in
    // *av_error (when given). Any context held before is released. The path
    // names a file whatever its characters; only an explicit "scheme://"
    // form is taken as a URL (then crash safety neither syncs nor finishes:
    // there is no file of ours to sync or to rename).
    int32_t Allocate(const char* format_name, const char* path, int* av_error = nullptr);
    // The local file written, empty for a URL.
    const std::string& FilePath() const { return file_path_; }
    // The start's open of the file: `url` is what FFmpeg is handed for the
    // host's path. A file that was not there is created, exclusively, so that
    // a failed start can remove it. An existing regular file stays as it is
    // until the header is written: the muxer writes into an unnamed file in
    // its folder (a hidden one beside it where the file system has none),
    // which the header's success links in over it. A link, a pipe, a
    // device, a file with more than one name or of another owner, or a
    // directory where no file can be made is opened in place, as FFmpeg
    // opens it (truncated). kOk, or VARNEK_ERR_OUTPUT_OPEN with avio_open2's
    // code in *av_error.
    int32_t OpenFile(const char* url, const AVIOInterruptCB* interrupt, int* av_error = nullptr);
    // A failed start: removes the file it created and the new file beside an
    // existing one, never one that was there.
    void RemoveCreatedFile();
    // The header was written, but the rename of the new file over the
    // existing one failed.
    bool ReplaceFailed() const { return header_written_ && staged_ != nullptr; }

    // Where a failure at the end of the file is told, as the run's failure:
    // the report's last error and state, running cleared. Optional (tests).
    void BindReport(RunReport* report, RunMark* running) {
        report_ = report;
        running_ = running;
    }
    AVFormatContext* ctx() const { return ctx_.get(); }

    // Writes the header with the muxer options (consumed): kOk, or
    // VARNEK_ERR_WRITE_HEADER with avformat_write_header's code in *av_error;
    // VARNEK_ERR_OUTPUT_OPEN when the rename that then replaces an existing
    // file fails.
    int32_t WriteHeader(AVDictionary** muxer_options, int* av_error = nullptr);
    bool HeaderWritten() const { return header_written_; }
    // For a stage that builds its output by hand (tests, the packet input's
    // checks): the state WriteHeader leaves.
    void MarkHeaderWritten(bool written) { header_written_ = written; }

    // First output stream of the type, or null.
    AVStream* Stream(AVMediaType type) const;
    // The same once the header that fixes its time base is written, else null.
    AVStream* StreamAfterHeader(AVMediaType type) const { return header_written_ ? Stream(type) : nullptr; }

    // Crash-safe recording with this interval (0: off); before WriteHeader.
    void SetCrashSafe(int32_t interval_ms);
    // The index before the media in an MP4/MOV (0: where it is cheapest);
    // after SetCrashSafe, before WriteHeader.
    void SetFastStart(bool on);
    const CrashSafeOutput* crash_safe() const { return crash_safe_.get(); }

    // For a recording into the replay buffer only: the muxer writes into a
    // sink that keeps nothing (seekable, so that every muxer finishes as it
    // would into a file). Instead of opening a file: kOk, or
    // VARNEK_ERR_OUTPUT_OPEN with FFmpeg's code in *av_error.
    int32_t OpenDiscardingSink(int* av_error = nullptr);

    // Keep the last seconds of packets in memory (0 seconds: off); before
    // WriteHeader.
    void SetReplayBuffer(int32_t seconds, int64_t max_bytes);
    // Null when off. Its own lock; a save runs beside the writers.
    ReplayBuffer* replay() const { return replay_.get(); }

    // A live output fed by Write() from the start on; before the writers run.
    void AddLiveOutput(std::unique_ptr<LiveOutput> live) { live_.push_back(std::move(live)); }
    const std::vector<std::unique_ptr<LiveOutput>>& Live() const { return live_; }
    // After the last AddLiveOutput(): from then on any thread may read Live().
    void MarkLiveFixed() { live_fixed_ = true; }
    bool LiveFixed() const { return live_fixed_; }
    // Close: ends every live output and waits for it (each bounded).
    void CloseLive();

    // The only path into the container. Blanks the packet. kOk, or
    // VARNEK_ERR_OUTPUT_INCOMPLETE with the muxer's code (or that of the
    // crash-safe flush after it) in *av_error.
    int32_t Write(AVPacket* packet, int* av_error = nullptr);

    // Bytes written so far (0 without an open file, or into the replay
    // buffer alone).
    int64_t Size();
    // The furthest output position so far, the bytes in the I/O buffer
    // included (avio_tell after the header and each write; 0 into the replay
    // buffer alone); no lock.
    int64_t Position() const { return position_; }

    // The streams the writers feed: their clocks, end marks and the pacing
    // rule between them (output/stream_table.h).
    StreamTable& Streams() { return streams_; }
    const StreamTable& Streams() const { return streams_; }

    // Every wait of the run, for a change that concerns them all: the run
    // marks, a new frame rate. The waits themselves are on their streams'
    // signals (Streams()).
    Notifier& Changes() { return streams_.Everyone(); }

    // Encoder context of the output stream with this index, or null. Made
    // by the start; afterwards each is used by its medium's encoding thread.
    StreamEncoder* Encoder(int stream_index);
    std::vector<StreamEncoder>& Encoders() { return encoders_; }

    // The writer threads about to run (before they start; a negative count
    // takes back the ones that did not start). Counted with crash safety only.
    void AddWriters(int32_t count);
    // Writer threads, as the last thing they do: with crash safety the last
    // one to end finishes the file, so that the host sees completion only
    // once the final file is in place.
    void WriterEnded();
    // With crash safety: whether writers were started and the file is not
    // yet finished.
    bool FinishPending() const;

    // The trailer, only after a header that was written, then the file's
    // close; with crash safety then the last sync and, for MP4, the regular
    // file. Once: by the last writer, else by the close. Every write, flush
    // and close is checked: a failure is told through the bound report.
    void Finish();
    // After Finish(): kOk; VARNEK_ERR_OUTPUT_INCOMPLETE when a write, the
    // trailer, a flush, the close or the last sync failed (the file is cut
    // or may not be on the disk); VARNEK_ERR_CRASH_SAFE_NOT_FINISHED when
    // the fragmented MP4 could not be made a regular file (it stays). kOk
    // also before a header was written (nothing was to be completed).
    int32_t Outcome() const { return outcome_; }
    // Size of the file once its end was written (the regular MP4 once in
    // place), else -1.
    int64_t FinalBytes() const { return finished_bytes_; }
    // Close, last step: the encoders in stream order, then the file and the
    // context their streams live in.
    void Release();

private:
    int ReplaceExisting();
    void EndFailed(int32_t outcome, int av_error, const std::string& step);

    OutputContextPtr ctx_;
    std::string file_path_;
    bool created_file_ = false;
    std::unique_ptr<StagedFile> staged_;  // the new file for an existing one, until the header places it
    RunReport* report_ = nullptr;
    RunMark* running_ = nullptr;
    std::atomic<int> write_error_{0};         // the first failed write's AVERROR
    std::atomic<int32_t> outcome_{1};         // kOk until Finish() fails
    std::vector<StreamEncoder> encoders_;
    std::atomic<bool> header_written_{false};
    std::mutex mutex_;  // the muxer and the file position
    std::atomic<int64_t> position_{0};
    std::unique_ptr<CrashSafeOutput> crash_safe_;  // null when off
    std::unique_ptr<ReplayBuffer> replay_;         // null when off
    std::vector<std::unique_ptr<LiveOutput>> live_;
    std::atomic<bool> live_fixed_{false};
    bool fast_start_ = false;
    bool discarding_ = false;                      // no file: the replay buffer alone
    std::atomic<int32_t> writers_{0};
    std::atomic<bool> writers_counted_{false};
    std::atomic<bool> finishing_{false};  // claimed by the one that runs Finish()
    std::atomic<bool> finished_{false};
    std::atomic<int64_t> finished_bytes_{-1};  // size of the finished file (the regular MP4 with crash safety)
    StreamTable streams_;
};

// Whether the host's output path is an explicit URL ("scheme://...").
bool IsExplicitUrl(const char* path);
// What FFmpeg is handed for the host's output path: a URL as it is, a path
// so that FFmpeg opens it as the file it names.
std::string UrlOfPath(const char* path);

// Any thread, no lock: the stream table does not change after the start.
// First output stream of the type, or null.
AVStream* FindStreamByType(const AVFormatContext* ctx, AVMediaType type);

}  // namespace varnek
