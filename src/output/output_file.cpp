#include "output/output_file.h"

#include <algorithm>

#include "log/debug_log.h"

namespace varnek {

int OutputFile::Allocate(const char* format_name, const char* path) {
    ctx_.reset();
    AVFormatContext* raw = nullptr;
    const int r = avformat_alloc_output_context2(&raw, nullptr, format_name, path);
    ctx_.reset(raw);
    return r;
}

void OutputFile::SetCrashSafe(int32_t interval_ms) {
    crash_safe_.reset(interval_ms > 0 ? new CrashSafeOutput(interval_ms) : nullptr);
}

int OutputFile::WriteHeader(AVDictionary** muxer_options) {
    if (crash_safe_) crash_safe_->PrepareHeader(ctx_.get(), muxer_options);
    const int r = avformat_write_header(ctx_.get(), muxer_options);
    if (r >= 0) header_written_ = true;
    if (r >= 0 && ctx_->pb) position_ = avio_tell(ctx_->pb);
    if (r >= 0 && crash_safe_ && ctx_->pb && ctx_->url) crash_safe_->Opened(ctx_->url);
    return r;
}

AVStream* OutputFile::Stream(AVMediaType type) const { return FindStreamByType(ctx_.get(), type); }

// Writer threads; mutex_ for the muxer call only.
int OutputFile::Write(AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int r = av_interleaved_write_frame(ctx_.get(), packet);
    // A muxer may seek back to patch a size: the file does not shrink.
    if (ctx_->pb) position_ = std::max<int64_t>(position_, avio_tell(ctx_->pb));
    if (r < 0 || !crash_safe_) return r;
    return crash_safe_->AfterWrite(ctx_.get());
}

// Host thread; mutex_, so that the size is not read while a writer moves the file.
int64_t OutputFile::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The open file is the fragmented one, no longer at the path.
    if (finished_bytes_ >= 0) return finished_bytes_;
    if (!ctx_ || !ctx_->pb) return 0;
    return avio_size(ctx_->pb);
}

void OutputFile::AddWriters(int32_t count) {
    if (!crash_safe_) return;
    if (count > 0) writers_counted_ = true;
    writers_.fetch_add(count);
}

void OutputFile::WriterEnded() {
    if (!crash_safe_) return;
    // The other writer may still write: only the last one may end the file.
    if (writers_.fetch_sub(1) == 1) Finish();
}

bool OutputFile::FinishPending() const { return crash_safe_ && writers_counted_ && !finished_; }

void OutputFile::Finish() {
    if (finishing_.exchange(true)) return;
    // The muxer accepts a trailer only after a header it wrote. Muxers that
    // open their own files (HLS, DASH, segment) have no pb and still need it.
    if (ctx_ && header_written_) {
        av_write_trailer(ctx_.get());
        if (crash_safe_ && ctx_->pb) {
            avio_flush(ctx_->pb);
            const FinishResult r = crash_safe_->Finish(ctx_->url ? ctx_->url : "");
            if (crash_safe_->finished()) {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_bytes_ = r.bytes;
            }
            DebugLogf("crash safe: %s", !crash_safe_->fragmented() ? "flushed"
                                        : r.ok()                     ? "finished into a regular file"
                                                                     : "left fragmented");
        }
    }
    finished_ = true;
}

StreamEncoder* OutputFile::Encoder(int stream_index) {
    for (auto& se : encoders_)
        if (se.stream_index == stream_index) return &se;
    return nullptr;
}

void OutputFile::Release() {
    if (ctx_) {
        for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
            if (StreamEncoder* se = Encoder(static_cast<int>(i))) se->ctx.reset();
        }
    }
    encoders_.clear();
    ctx_.reset();
}

AVStream* FindStreamByType(const AVFormatContext* ctx, AVMediaType type) {
    if (!ctx) return nullptr;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        if (st && st->codecpar && st->codecpar->codec_type == type) return st;
    }
    return nullptr;
}

}  // namespace varnek
