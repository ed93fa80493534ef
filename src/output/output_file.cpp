#include "output/output_file.h"

namespace varnek {

int OutputFile::Allocate(const char* format_name, const char* path) {
    ctx_.reset();
    AVFormatContext* raw = nullptr;
    const int r = avformat_alloc_output_context2(&raw, nullptr, format_name, path);
    ctx_.reset(raw);
    return r;
}

int OutputFile::WriteHeader(AVDictionary** muxer_options) {
    const int r = avformat_write_header(ctx_.get(), muxer_options);
    if (r >= 0) header_written_ = true;
    return r;
}

AVStream* OutputFile::Stream(AVMediaType type) const { return FindStreamByType(ctx_.get(), type); }

// Writer threads; mutex_ for the muxer call only.
int OutputFile::Write(AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    return av_interleaved_write_frame(ctx_.get(), packet);
}

// Host thread; mutex_, so that the size is not read while a writer moves the file.
int64_t OutputFile::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ctx_ || !ctx_->pb) return 0;
    return avio_size(ctx_->pb);
}

void OutputFile::WriteTrailer() {
    // The muxer accepts a trailer only after a header it wrote.
    if (ctx_ && ctx_->pb && header_written_) av_write_trailer(ctx_.get());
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
