// The output container: its format context, the header state, the one write
// path of both writers, the two media clocks and the trailer at the close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "instance/ffmpeg.h"
#include "platform/run_signal.h"

namespace varnek {

// FFmpeg 5.1 keeps no codec context in AVStream: the output file owns one
// encoder context per encoded output stream, kept with the stream's index.
struct StreamEncoder {
    int stream_index = -1;
    std::string codec_name;  // looked up again by name when the codecs are opened
    CodecContextPtr ctx;
};

// Thread ownership
//   host thread    Allocate(), WriteHeader() -> at the start, before any writer runs
//   writer threads Write()                   -> mutex_ around the muxer call
//   host thread    Size()                    -> mutex_, so the size is never read mid-write
//   any thread     stream look-up, clocks, HeaderWritten() -> the stream table is fixed
//                                               after the start; clocks and the flag are atomics
//   any thread     Changes()                 -> the run's signal (its own lock); a clock set
//                                               notifies it
//   close          WriteTrailer(), Release() -> once no writer runs
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // avformat_alloc_output_context2 for this muxer name (null: guessed from
    // the path); its result. Any context held before is released.
    int Allocate(const char* format_name, const char* path);
    AVFormatContext* ctx() const { return ctx_.get(); }

    // Writes the header with the muxer options (consumed); the result of
    // avformat_write_header.
    int WriteHeader(AVDictionary** muxer_options);
    bool HeaderWritten() const { return header_written_; }
    // For a stage that builds its output by hand (tests, the packet input's
    // checks): the state WriteHeader leaves.
    void MarkHeaderWritten(bool written) { header_written_ = written; }

    // First output stream of the type, or null.
    AVStream* Stream(AVMediaType type) const;
    // The same once the header that fixes its time base is written, else null.
    AVStream* StreamAfterHeader(AVMediaType type) const { return header_written_ ? Stream(type) : nullptr; }

    // The only path into the container. Blanks the packet; the muxer's result.
    int Write(AVPacket* packet);

    // Bytes written so far (0 without an open file).
    int64_t Size();

    // Media clocks: microseconds of the last packet each writer handed on.
    // Each writer holds back for the other's clock, so a set wakes it.
    int64_t VideoClock() const { return video_us_; }
    int64_t AudioClock() const { return audio_us_; }
    void SetVideoClock(int64_t us) {
        video_us_ = us;
        changes_.Notify();
    }
    void SetAudioClock(int64_t us) {
        audio_us_ = us;
        changes_.Notify();
    }

    // What every wait of the run waits on: the writers for input and for the
    // other clock, the pushes for the writers (platform/run_signal.h).
    RunSignal& Changes() { return changes_; }

    // Encoder context of the output stream with this index, or null. Made
    // by the start; afterwards each is used by its medium's encoding thread.
    StreamEncoder* Encoder(int stream_index);
    std::vector<StreamEncoder>& Encoders() { return encoders_; }

    // Close, first step: the trailer, only after a header that was written.
    void WriteTrailer();
    // Close, last step: the encoders in stream order, then the file and the
    // context their streams live in.
    void Release();

private:
    OutputContextPtr ctx_;
    std::vector<StreamEncoder> encoders_;
    std::atomic<bool> header_written_{false};
    std::mutex mutex_;  // the muxer and the file position
    std::atomic<int64_t> video_us_{0};
    std::atomic<int64_t> audio_us_{0};
    RunSignal changes_;
};

// Any thread, no lock: the stream table does not change after the start.
// First output stream of the type, or null.
AVStream* FindStreamByType(const AVFormatContext* ctx, AVMediaType type);

}  // namespace varnek
