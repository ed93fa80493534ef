#include "output/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "base/result.h"
#include "log/debug_log.h"
#include "platform/folder_sync.h"
#include "platform/staged_file.h"

namespace varnek {

namespace {

constexpr const char* kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

}  // namespace

bool IsExplicitUrl(const char* path) {
    const size_t scheme = strspn(path, kSchemeChars);
    return scheme > 0 && strncmp(path + scheme, "://", 3) == 0;
}

std::string UrlOfPath(const char* path) {
    if (IsExplicitUrl(path)) return path;
    // FFmpeg reads a protocol from a leading run of scheme characters ended
    // by ':' ("12:30 rec.mp4", "file:x.mp4", "pipe:1.mp4"), and "subfile,"
    // as one; "file:" makes such a name the file it spells. Other paths stay
    // as given, for the muxers that derive their own file names from it.
    const size_t scheme = strspn(path, kSchemeChars);
    if (path[scheme] == ':' || strncmp(path, "subfile,", 8) == 0) return std::string("file:") + path;
    return path;
}

namespace {

// The library's answer for an FFmpeg call's code: kOk for success, else the
// value, with the code handed out for the last error and the traces.
int32_t Answer(int av_result, int32_t failure, int* av_error) {
    if (av_error) *av_error = av_result < 0 ? av_result : 0;
    return av_result < 0 ? failure : kOk;
}

}  // namespace

int32_t OutputFile::Allocate(const char* format_name, const char* path, int* av_error) {
    ctx_.reset();
    // No path: a context without a file (tests, the packet input's checks).
    file_path_ = !path || IsExplicitUrl(path) ? std::string() : std::string(path);
    const std::string url = path ? UrlOfPath(path) : std::string();
    AVFormatContext* raw = nullptr;
    const int r = avformat_alloc_output_context2(&raw, nullptr, format_name, path ? url.c_str() : nullptr);
    ctx_.reset(raw);
    // A muxer found but no context made is a failure too.
    return Answer(r < 0 ? r : raw ? 0 : AVERROR(ENOMEM), VARNEK_ERR_OUTPUT_CONTEXT, av_error);
}

namespace {

// Whether the existing file at `path` may be replaced by a rename over it:
// where that rename is the overwrite that opening the path does (see OpenFile).
bool ReplaceableFile(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
        return false;
    // A file the host may not write is refused by the open, as before.
    return access(path.c_str(), W_OK) == 0;
}

}  // namespace

int32_t OutputFile::OpenFile(const char* url, const AVIOInterruptCB* interrupt, int* av_error) {
    std::string target = url;
    if (!file_path_.empty()) {
        const int fd = open(file_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            created_file_ = true;
        } else if (errno == EEXIST && ReplaceableFile(file_path_)) {
            // Unnamed until the header links it in, so that a kill before
            // leaves nothing beside the file; where no file can be made
            // there, the open truncates the file in place, as before.
            staged_ = std::make_unique<StagedFile>();
            if (staged_->Create(file_path_, "varnek") == 0) target = UrlOfPath(staged_->name().c_str());
            else staged_.reset();
        }
    }
    return Answer(avio_open2(&ctx_->pb, target.c_str(), AVIO_FLAG_WRITE, interrupt, nullptr), VARNEK_ERR_OUTPUT_OPEN,
                  av_error);
}

void OutputFile::RemoveCreatedFile() {
    if (created_file_ && !file_path_.empty() && unlink(file_path_.c_str()) != 0)
        DebugLogf("output file: %s not removed: %s", file_path_.c_str(), strerror(errno));
    created_file_ = false;
    staged_.reset();  // its hidden name, if it has one, goes with it
}

// The header was accepted: the recording takes the existing file's place.
// With crash safety the directory is synced too, so that a crash finds the
// recording, not the file it replaced.
int OutputFile::ReplaceExisting() {
    const int placed = staged_->Place();
    if (placed != 0) return AVERROR(placed);
    staged_.reset();  // the muxer writes on through its own descriptor
    if (crash_safe_) {
        const int err = SyncFolderOf(file_path_);
        if (err != 0) DebugLogf("crash safe: sync of %s failed: %s", FolderOf(file_path_).c_str(), strerror(err));
    }
    return 0;
}

void OutputFile::SetFastStart(bool on) {
    fast_start_ = on;
    if (crash_safe_) crash_safe_->SetFrontIndex(on);
    if (replay_) replay_->SetFrontIndex(on);
}

void OutputFile::SetCrashSafe(int32_t interval_ms) {
    crash_safe_.reset(interval_ms > 0 ? new CrashSafeOutput(interval_ms) : nullptr);
}

namespace {

int DiscardWrite(void*, uint8_t*, int size) { return size; }
int64_t DiscardSeek(void*, int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) return 0;
    return offset;
}

}  // namespace

int32_t OutputFile::OpenDiscardingSink(int* av_error) {
    constexpr int kBufferBytes = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (!buffer) return Answer(AVERROR(ENOMEM), VARNEK_ERR_OUTPUT_OPEN, av_error);
    // No opaque: the context's close then has no file of its own to close.
    AVIOContext* pb = avio_alloc_context(buffer, kBufferBytes, 1, nullptr, nullptr, DiscardWrite, DiscardSeek);
    if (!pb) {
        av_free(buffer);
        return Answer(AVERROR(ENOMEM), VARNEK_ERR_OUTPUT_OPEN, av_error);
    }
    ctx_->pb = pb;
    discarding_ = true;
    return Answer(0, VARNEK_ERR_OUTPUT_OPEN, av_error);
}

void OutputFile::SetReplayBuffer(int32_t seconds, int64_t max_bytes) {
    replay_.reset(seconds > 0 ? new ReplayBuffer(seconds, max_bytes) : nullptr);
    if (replay_) replay_->SetFrontIndex(fast_start_);
}

int32_t OutputFile::WriteHeader(AVDictionary** muxer_options, int* av_error) {
    if (crash_safe_) crash_safe_->PrepareHeader(ctx_.get(), muxer_options);
    // Without crash safety the muxer itself moves its index to the front at
    // the trailer; fragments get it by the finishing's remux.
    else if (fast_start_ && ctx_->oformat->priv_class &&
             av_opt_find(const_cast<AVClass**>(&ctx_->oformat->priv_class), "movflags", nullptr, 0,
                         AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set(muxer_options, "movflags", "+faststart", AV_DICT_APPEND);
    int r = avformat_write_header(ctx_.get(), muxer_options);
    if (r >= 0) header_written_ = true;
    if (r >= 0 && staged_) r = ReplaceExisting();
    // The muxer fixes the time bases that the packets' stamps come in.
    if (r >= 0 && replay_) replay_->Streams(ctx_.get());
    // Bytes thrown away are no output: the statistics say 0 as the size does.
    if (r >= 0 && ctx_->pb && !discarding_) position_ = avio_tell(ctx_->pb);
    if (r >= 0 && crash_safe_ && ctx_->pb && !file_path_.empty()) crash_safe_->Opened(file_path_);
    return Answer(r, ReplaceFailed() ? VARNEK_ERR_OUTPUT_OPEN : VARNEK_ERR_WRITE_HEADER, av_error);
}

AVStream* OutputFile::Stream(AVMediaType type) const { return FindStreamByType(ctx_.get(), type); }

// Writer threads; mutex_ for the muxer call only.
int32_t OutputFile::Write(AVPacket* packet, int* av_error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before the muxer takes the packet's payload.
    if (replay_) replay_->Add(packet);
    for (const auto& live : live_) live->Add(packet);
    int code = 0;
    int32_t written = Answer(av_interleaved_write_frame(ctx_.get(), packet), VARNEK_ERR_OUTPUT_INCOMPLETE, &code);
    // A muxer may seek back to patch a size: the file does not shrink.
    if (ctx_->pb && !discarding_) position_ = std::max<int64_t>(position_, avio_tell(ctx_->pb));
    if (written == kOk && crash_safe_) written = crash_safe_->AfterWrite(ctx_.get(), &code);
    if (av_error) *av_error = code;
    // The writer that failed tells the run; the end of the file must know
    // that what follows the failure is missing, whatever the trailer says.
    if (written != kOk && write_error_ == 0) write_error_ = code;
    return written;
}

// Host thread; mutex_, so that the size is not read while a writer moves the file.
int64_t OutputFile::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The open file is the fragmented one, no longer at the path.
    if (finished_bytes_ >= 0) return finished_bytes_;
    if (!ctx_ || !ctx_->pb || discarding_) return 0;
    return avio_size(ctx_->pb);
}

void OutputFile::AddWriters(int32_t count) {
    if (count > 0) writers_counted_ = true;
    writers_.fetch_add(count);
}

void OutputFile::WriterEnded() {
    // The other writer may still write: only the last one may end the file.
    if (writers_.fetch_sub(1) != 1) return;
    for (const auto& live : live_) live->End();
    if (crash_safe_) Finish();
}

void OutputFile::CloseLive() {
    for (const auto& live : live_) live->End();
    for (const auto& live : live_) live->Close();
}

bool OutputFile::FinishPending() const { return crash_safe_ && writers_counted_ && !finished_; }

void OutputFile::EndFailed(int32_t outcome, int av_error, const std::string& step) {
    outcome_ = outcome;
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(av_error, text, sizeof text);
    DebugLogf("output file: %s failed: %s", step.c_str(), text);
    if (report_ && running_) report_->FailRun(*running_, "output file", step.c_str(), outcome, av_error);
}

namespace {

// libavformat's probe takes a file for an MPEG transport stream only from
// about eleven packets on; a shorter one (a few audio frames) reads as
// something else, or not at all. Null packets, which every reader skips,
// make it long enough. The 192-byte form pads itself.
void PadShortTransportStream(AVFormatContext* ctx) {
    constexpr int kPacket = 188;
    constexpr int64_t kMinPackets = 12;
    if (strcmp(ctx->oformat->name, "mpegts") != 0 || !ctx->pb) return;
    const int64_t end = avio_tell(ctx->pb);
    if (end <= 0 || end % kPacket != 0) return;
    uint8_t null_packet[kPacket];
    memset(null_packet, 0xff, sizeof null_packet);
    null_packet[0] = 0x47;  // sync, PID 0x1fff, payload only
    null_packet[1] = 0x1f;
    null_packet[2] = 0xff;
    null_packet[3] = 0x10;
    for (int64_t n = end / kPacket; n < kMinPackets; ++n) avio_write(ctx->pb, null_packet, kPacket);
}

}  // namespace

void OutputFile::Finish() {
    if (finishing_.exchange(true)) return;
    // The muxer accepts a trailer only after a header it wrote. Muxers that
    // open their own files (HLS, DASH, segment) have no pb and still need it.
    if (ctx_ && header_written_) {
        int r = 0;
        const char* step = "container trailer, av_write_trailer";
        {
            // Size() reads the I/O context: not while it is flushed or closed.
            std::lock_guard<std::mutex> lock(mutex_);
            r = av_write_trailer(ctx_.get());
            AVIOContext* pb = ctx_->pb;
            if (r >= 0 && !discarding_) PadShortTransportStream(ctx_.get());
            if (pb) {
                avio_flush(pb);
                if (r >= 0 && pb->error < 0) r = pb->error;
                const int64_t bytes = avio_size(pb);
                finished_bytes_ = bytes >= 0 ? bytes : -1;
                // The close is the last write a file system may refuse (NFS
                // reports there); the context's own pb only, never a host's.
                if (!(ctx_->oformat->flags & AVFMT_NOFILE) && !(ctx_->flags & AVFMT_FLAG_CUSTOM_IO)) {
                    const int c = avio_closep(&ctx_->pb);
                    if (r >= 0 && c < 0) {
                        r = c;
                        step = "output file close, avio_close";
                    }
                }
            }
            if (r >= 0 && write_error_ < 0) r = write_error_;
        }
        // A write that failed has told the run already; its cause stays the text.
        if (r < 0 && write_error_ < 0) outcome_ = VARNEK_ERR_OUTPUT_INCOMPLETE;
        if (r < 0 && write_error_ == 0) EndFailed(VARNEK_ERR_OUTPUT_INCOMPLETE, r, step);
        if (crash_safe_) {
            // A cut file is left as it is: the fragments written are the recording.
            const FinishResult f = crash_safe_->Finish(file_path_, r >= 0 && !file_path_.empty());
            if (f.failed == FinishStep::kLastSync) {
                if (r >= 0) EndFailed(f.value, f.av_error, std::string("crash safety: the sync to the disk, ") + f.call);
            } else if (!f.ok()) {
                EndFailed(f.value, f.av_error,
                          std::string("crash safety: finishing the fragmented MP4 into a regular file (the fragmented "
                                      "file stays at the path), step ") +
                              FinishStepName(f.failed) + ", " + f.call);
            } else if (crash_safe_->finished()) {
                finished_bytes_ = f.bytes;
            }
            DebugLogf("crash safe: %s", !crash_safe_->fragmented() ? "flushed"
                                        : crash_safe_->finished()  ? "finished into a regular file"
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

namespace {

// Ends an encoder that was opened but never sent its end: some (SVT-AV1)
// wait in their free for the last packet, which only the end brings, and
// bring none for an end that follows no picture, so one that never had a
// picture gets a black one first. An encoder already ended refuses the end.
void EndUnfinished(AVCodecContext* ctx) {
    if (!ctx || !avcodec_is_open(ctx) || !av_codec_is_encoder(ctx->codec)) return;
    if (!(ctx->codec->capabilities & AV_CODEC_CAP_DELAY)) return;
    if (ctx->frame_number == 0 && ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        FramePtr black(av_frame_alloc());
        if (black) {
            black->format = ctx->pix_fmt;
            black->width = ctx->width;
            black->height = ctx->height;
            black->pts = 0;
        }
        ptrdiff_t lines[4] = {};
        if (black && av_frame_get_buffer(black.get(), 0) == 0) {
            for (int p = 0; p < 4; ++p) lines[p] = black->linesize[p];
            if (av_image_fill_black(black->data, lines, ctx->pix_fmt, ctx->color_range, ctx->width, ctx->height) == 0)
                avcodec_send_frame(ctx, black.get());
        }
    }
    if (avcodec_send_frame(ctx, nullptr) < 0) return;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return;
    // Bounded: what an encoder holds back is a few dozen pictures at most.
    for (int i = 0; i < 4096 && avcodec_receive_packet(ctx, pkt.get()) == 0; ++i) av_packet_unref(pkt.get());
}

}  // namespace

void OutputFile::Release() {
    if (ctx_) {
        for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
            if (StreamEncoder* se = Encoder(static_cast<int>(i))) {
                EndUnfinished(se->ctx.get());
                se->ctx.reset();
            }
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
