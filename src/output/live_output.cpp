/*
 * Sends a copy of the recording's packets to a streaming server from a thread of its own, so that
 * a slow or broken network doesn't hold up the file. Prepare() copies the stream parameters and
 * tests the codecs against the live container, and must succeed before Start() launches Run().
 * Add() queues references under the mutex and drops whole GOPs when the queue grows too long or
 * too large. Run() alternates between Connect() and Pump(), which drains that queue, until End()
 * is called or reconnecting takes too long. Blocking network calls are bounded by deadlines that
 * Interrupt() polls.
 */
#include "output/live_output.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/result.h"
#include "log/debug_log.h"
#include "output/container_carry.h"
#include "varnek/varnek.h"

namespace varnek {

namespace {

// The URL's scheme decides the container: RTMP transports FLV, while SRT and UDP carry plain bytes
// and get MPEG-TS.
struct SchemeMuxer {
    const char* scheme;
    const char* muxer;
};
constexpr SchemeMuxer kSchemes[] = {{"rtmp", "flv"}, {"rtmps", "flv"}, {"srt", "mpegts"}, {"udp", "mpegts"}};

std::string AvWords(int r) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(r, text, sizeof text);
    return text;
}

// Whether this FFmpeg has an output protocol of that name.
bool HasOutputProtocol(const char* name) {
    void* opaque = nullptr;
    while (const char* p = avio_enum_protocols(&opaque, 1))
        if (strcmp(p, name) == 0) return true;
    return false;
}

}  // namespace

// Requiring "://" right after the name keeps "rtmp" from matching an rtmps URL, where an "s"
// follows the four letters. The comparison is case-sensitive, and null means an unsupported
// scheme.
const char* LiveMuxerOf(const char* url) {
    for (const SchemeMuxer& s : kSchemes) {
        const size_t n = strlen(s.scheme);
        if (strncmp(url, s.scheme, n) == 0 && strncmp(url + n, "://", 3) == 0) return s.muxer;
    }
    return nullptr;
}

// For logs and error texts. The path, query and fragment are cut because stream keys usually
// travel there; what stays is the scheme, the host and a port if given.
std::string LiveUrlShown(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "(not a URL)";
    size_t end = url.find_first_of("/?#", scheme + 3);
    std::string host = url.substr(0, end);
    // user:password@ before the host is a secret too.
    const size_t at = host.find('@', scheme + 3);
    if (at != std::string::npos) host.erase(scheme + 3, at + 1 - (scheme + 3));
    return host;
}

// Nothing connects here. last_error may be null; otherwise it must outlive the thread, which
// records its failure there.
LiveOutput::LiveOutput(int index, std::string url, int32_t reconnect_seconds, LastError* last_error)
    : index_(index), url_(std::move(url)), reconnect_seconds_(reconnect_seconds), last_error_(last_error) {}

// The thread reads streams_ without a lock, so it has to be joined before the parameters are
// freed.
LiveOutput::~LiveOutput() {
    Close();
    for (StreamInfo& s : streams_) avcodec_parameters_free(&s.par);
}

// The steady clock keeps deadlines and the give-up time unaffected by changes to the wall clock.
int64_t LiveOutput::NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int32_t LiveOutput::Prepare(const AVFormatContext* file, std::string* why) {
    const std::string shown = LiveUrlShown(url_);
    muxer_ = LiveMuxerOf(url_.c_str());
    const std::string scheme = url_.substr(0, url_.find("://"));
    if (!muxer_) {
        *why = "live output " + std::to_string(index_) + " " + shown + ": the scheme is none of rtmp, rtmps, srt, udp";
        return VARNEK_ERR_LIVE_PROTOCOL;
    }
    // A known scheme is not enough: FFmpeg can be built without SRT or TLS support, and this
    // reports it before the recording depends on it.
    if (!HasOutputProtocol(scheme.c_str())) {
        *why = "live output " + std::to_string(index_) + " " + shown + ": this FFmpeg has no " + scheme + " protocol";
        return VARNEK_ERR_LIVE_PROTOCOL;
    }
    // Streams are stored in the file's order, so a packet's stream_index selects its entry here
    // and also the matching stream of each live context.
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        const AVStream* st = file->streams[i];
        StreamInfo info;
        info.par = avcodec_parameters_alloc();
        if (!info.par || avcodec_parameters_copy(info.par, st->codecpar) < 0) {
            // This entry is not in streams_ yet, so the destructor would not free it.
            avcodec_parameters_free(&info.par);
            return VARNEK_ERR_OUT_OF_MEMORY;
        }
        // The file's tag means nothing in another container.
        info.par->codec_tag = 0;
        // Add() and Pump() interpret packet stamps in this time base, so it must be the one the
        // file's packets are stamped in.
        info.time_base = st->time_base;
        info.video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        has_video_ = has_video_ || info.video;
        streams_.push_back(info);
    }
    // The muxer's own check of its codecs, on a context that is never
    // connected; FLV also needs each stream's configuration up front.
    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, muxer_, nullptr);
    OutputContextPtr probe(raw);
    if (r < 0 || !probe) return VARNEK_ERR_OUT_OF_MEMORY;
    for (const StreamInfo& s : streams_) {
        AVStream* st = avformat_new_stream(probe.get(), nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, s.par) < 0) return VARNEK_ERR_OUT_OF_MEMORY;
        st->time_base = s.time_base;
        const AVCodecID id = s.par->codec_id;
        // The file's rules: MPEG-TS takes any codec as private data, FLV
        // writes big-endian PCM that every receiver reads as little-endian.
        if (!ContainerTakes(probe.get(), s.par->codec_type, id, s.par->format, false)) {
            *why = "live output " + std::to_string(index_) + " " + shown + ": " +
                   (strcmp(muxer_, "flv") == 0 ? "FLV" : "MPEG-TS") + " cannot carry " + avcodec_get_name(id) +
                   " (no receiver would decode it as such)";
            return VARNEK_ERR_LIVE_CODEC;
        }
        if (strcmp(muxer_, "flv") == 0 && s.par->extradata_size == 0 &&
            (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MPEG4)) {
            *why = "live output " + std::to_string(index_) + " " + shown + ": FLV needs the " +
                   avcodec_get_name(id) + " configuration at the start, and the stream has none";
            return VARNEK_ERR_LIVE_CODEC;
        }
    }
    // Runs the muxer's own checks on the streams as a set, after the per-codec rules above;
    // nothing is written, as the context has no I/O.
    r = avformat_init_output(probe.get(), nullptr);
    if (r < 0) {
        std::string codecs;
        for (const StreamInfo& s : streams_) codecs += std::string(codecs.empty() ? "" : ", ") + avcodec_get_name(s.par->codec_id);
        *why = "live output " + std::to_string(index_) + " " + shown + ": " + (strcmp(muxer_, "flv") == 0 ? "FLV" : "MPEG-TS") +
               " cannot carry the recording's codecs (" + codecs + "): " + AvWords(r);
        return VARNEK_ERR_LIVE_CODEC;
    }
    return kOk;
}

// The state is set before the thread exists; set afterwards, it could overwrite a later state from
// Run().
int32_t LiveOutput::Start() {
    SetState(LiveState::kConnecting);
    try {
        thread_ = std::thread(&LiveOutput::Run, this);
    } catch (const std::system_error&) {
        SetState(LiveState::kFailed);
        return VARNEK_ERR_THREAD_START;
    }
    return kOk;
}

// Takes its own reference and leaves the caller's packet alone. Packets are silently skipped when
// the output has stopped or is ending, when the stream index is out of range, or when they have no
// time stamp.
void LiveOutput::Add(const AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taking_ || ending_) return;
    if (packet->stream_index < 0 || static_cast<size_t>(packet->stream_index) >= streams_.size()) return;
    const StreamInfo& info = streams_[packet->stream_index];
    const int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts == AV_NOPTS_VALUE) return;
    const bool key = info.video && (packet->flags & AV_PKT_FLAG_KEY);
    // After a trim emptied the queue, sound and pictures are both discarded until a key frame
    // arrives, as the pictures in between refer to dropped ones.
    if (skip_to_key_) {
        if (!key) return;
        skip_to_key_ = false;
    }
    Entry e;
    e.packet.reset(av_packet_alloc());
    // A reference that cannot be made costs the live output, never the file.
    if (!e.packet || av_packet_ref(e.packet.get(), packet) < 0) return;
    // Microseconds give sound and video one common scale, so the queue's span can be measured
    // across streams.
    e.us = av_rescale_q(ts, info.time_base, AVRational{1, 1000000});
    e.video = info.video;
    e.key = key;
    queued_bytes_ += packet->size;
    // Streams interleave loosely, so a later packet may carry an earlier stamp; the maximum keeps
    // the measured span from shrinking.
    newest_us_ = std::max(newest_us_, e.us);
    queue_.push_back(std::move(e));
    // Trims from the oldest end until both the time span and the byte total fit. This can remove
    // the packet just added, hence the check for an empty queue.
    while (!queue_.empty() &&
           (newest_us_ - queue_.front().us > int64_t{kLiveQueueSeconds} * 1000000 || queued_bytes_ > kLiveQueueMaxBytes))
        DropFrontGop();
    cv_.notify_one();
}

// Called with the mutex held and a non-empty queue. With K a key frame, p another picture and a
// sound, the queue K p a p K p becomes K p. Without video, one call removes a single packet.
void LiveOutput::DropFrontGop() {
    // The front is where the sending goes on: whatever of its GOP is left
    // goes with it, up to the next key frame.
    ++gops_dropped_;
    queued_bytes_ -= queue_.front().packet->size;
    queue_.pop_front();
    if (!has_video_) return;
    while (!queue_.empty() && !(queue_.front().video && queue_.front().key)) {
        queued_bytes_ -= queue_.front().packet->size;
        queue_.pop_front();
    }
    // No key frame was reached, so the rest of this GOP is still to come and Add() must refuse it.
    if (queue_.empty()) skip_to_key_ = true;
}

// Trims the queue to a point where a new connection can start decoding; the mutex must be held.
// False means no key frame is queued yet, and the queue is left as it is. Example, in seconds: p
// 0.96, K 1.00, p 1.04, a 2.01, K 2.00, a 2.02 becomes a 2.01, K 2.00, a 2.02, and two GOPs count
// as dropped: the one begun at 1.00 and the remainder before it.
bool LiveOutput::ResumeAtKey() {
    if (!has_video_) return true;
    size_t key = queue_.size();
    for (size_t i = queue_.size(); i-- > 0;)
        if (queue_[i].video && queue_[i].key) {
            key = i;
            break;
        }
    if (key == queue_.size()) return false;
    // The GOPs before the newest key frame are late already; the sound timed
    // from that picture on stays. Pictures before the first key frame held
    // are the rest of a GOP begun before: a GOP lost too.
    const int64_t key_us = queue_[key].us;
    bool rest_of_gop = false, seen_key = false;
    for (size_t i = 0; i < key; ++i) {
        if (!queue_[i].video) continue;
        if (queue_[i].key) {
            ++gops_dropped_;
            seen_key = true;
        } else if (!seen_key) {
            rest_of_gop = true;
        }
    }
    if (rest_of_gop) ++gops_dropped_;
    std::deque<Entry> kept;
    for (size_t i = 0; i < queue_.size(); ++i) {
        Entry& e = queue_[i];
        if (i < key && (e.video || e.us < key_us)) {
            queued_bytes_ -= e.packet->size;
            continue;
        }
        kept.push_back(std::move(e));
    }
    queue_.swap(kept);
    return true;
}

// Only signals the end and doesn't wait. A repeated call returns early, so the first drain
// deadline stands. Setting ending_ under the mutex ensures that a thread about to wait can't miss
// the wake-up.
void LiveOutput::End() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return;
        ending_ = true;
        end_deadline_ms_ = NowMs() + kLiveEndDrainMs;
        ending_now_ = true;
    }
    cv_.notify_all();
}

// Blocks until the thread is done; the end deadline cuts short network calls that would prolong
// this. Repeated calls are harmless because the thread is joined once.
void LiveOutput::Close() {
    End();
    if (thread_.joinable()) thread_.join();
}

// FFmpeg polls this during blocking I/O and aborts the call on a non-zero result. A call deadline
// of INT64_MAX means no limit, and 0 aborts at once.
int LiveOutput::Interrupt(void* opaque) {
    auto* self = static_cast<LiveOutput*>(opaque);
    // Not connected at the end: a connect in progress is given up at once.
    if (self->ending_now_.load(std::memory_order_relaxed) &&
        self->state_.load(std::memory_order_relaxed) != static_cast<int32_t>(LiveState::kLive))
        return 1;
    // The call deadline is renewed for each packet, so a slow server could stretch the draining
    // indefinitely; the end deadline bounds the total.
    const int64_t now = NowMs();
    return now > self->call_deadline_ms_.load(std::memory_order_relaxed) ||
           now > self->end_deadline_ms_.load(std::memory_order_relaxed);
}

// Builds a fresh context for each attempt, since a muxer's header can't be restarted on a new
// connection. *out is set only on success; on failure *av_error holds FFmpeg's code.
int32_t LiveOutput::Connect(OutputContextPtr* out, int* av_error) {
    const auto refused = [av_error](int r) {
        *av_error = r;
        return VARNEK_ERR_LIVE_FAILED;
    };
    *av_error = 0;
    AVFormatContext* raw = nullptr;
    int r = avformat_alloc_output_context2(&raw, nullptr, muxer_, url_.c_str());
    OutputContextPtr ctx(raw);
    if (r < 0) return refused(r);
    if (!ctx) return refused(AVERROR(ENOMEM));
    ctx->interrupt_callback = AVIOInterruptCB{&LiveOutput::Interrupt, this};
    for (const StreamInfo& s : streams_) {
        AVStream* st = avformat_new_stream(ctx.get(), nullptr);
        if (!st) return refused(AVERROR(ENOMEM));
        r = avcodec_parameters_copy(st->codecpar, s.par);
        if (r < 0) return refused(r);
        st->time_base = s.time_base;
    }
    // One deadline covers opening the connection, writing the header and flushing it.
    call_deadline_ms_ = NowMs() + kLiveCallTimeoutMs;
    AVDictionary* options = nullptr;
    // SRT drops what it has not sent yet when its socket closes, unless told
    // to linger: the end of the stream would be lost.
    if (strncmp(url_.c_str(), "srt://", 6) == 0) av_dict_set(&options, "linger", "1", 0);
    r = avio_open2(&ctx->pb, url_.c_str(), AVIO_FLAG_WRITE, &ctx->interrupt_callback, &options);
    av_dict_free(&options);
    if (r >= 0) r = avformat_write_header(ctx.get(), nullptr);
    if (r >= 0) {
        // Write errors can stay in the I/O context instead of being returned, so flushing and
        // checking here catches a server that drops the connection at the header.
        avio_flush(ctx->pb);
        if (ctx->pb->error < 0) r = ctx->pb->error;
    }
    if (r < 0) {
        // Half a connection is closed without waiting for the server.
        call_deadline_ms_ = 0;
        ctx.reset();
        call_deadline_ms_ = INT64_MAX;
        return refused(r);
    }
    call_deadline_ms_ = INT64_MAX;
    // Byte positions start over with each connection, while bytes_sent_ keeps its total; the
    // header is counted right away.
    io_mark_ = 0;
    Account(ctx.get());
    *out = std::move(ctx);
    return kOk;
}

// Adds the progress since the last mark. Positions 1500 then 4000 add 1500 and 2500; a later 3900
// adds nothing and leaves the mark at 4000.
void LiveOutput::Account(AVFormatContext* ctx) {
    const int64_t at = avio_tell(ctx->pb);
    if (at > io_mark_) bytes_sent_ += at - io_mark_;
    io_mark_ = std::max(io_mark_, at);
}

// Returns kOk only once the end was signalled and nothing sendable is left; a write error returns
// VARNEK_ERR_LIVE_FAILED and leaves the remaining queue for the next connection.
int32_t LiveOutput::Pump(AVFormatContext* ctx, int* av_error) {
    *av_error = 0;
    for (;;) {
        Entry e;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                // Retried after each wake-up, so a new connection sends nothing, sound included,
                // until a key frame is queued.
                if (need_key_ && ResumeAtKey()) need_key_ = false;
                if (!need_key_ && !queue_.empty()) break;
                // Tested after the queue, so packets already held are still sent when the end
                // comes.
                if (ending_) return kOk;
                cv_.wait(lock);
            }
            // The entry is moved out under the lock and written after its release, so Add() never
            // waits for the network.
            e = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= e.packet->size;
        }
        const int i = e.packet->stream_index;
        // Writing the header may have changed the stream's time base. For example, 512 ticks of
        // 1/12800 s (40 ms) become 3600 ticks of MPEG-TS's 1/90000 s.
        av_packet_rescale_ts(e.packet.get(), streams_[i].time_base, ctx->streams[i]->time_base);
        call_deadline_ms_ = NowMs() + kLiveCallTimeoutMs;
        // The muxer flushes the I/O at each packet on its own.
        int r = av_interleaved_write_frame(ctx, e.packet.get());
        if (r >= 0 && ctx->pb->error < 0) r = ctx->pb->error;
        call_deadline_ms_ = INT64_MAX;
        Account(ctx);
        if (r < 0) {
            *av_error = r;
            return VARNEK_ERR_LIVE_FAILED;
        }
    }
}

// Final: with taking_ cleared, Add() queues nothing more, and the packets held are released.
void LiveOutput::Fail(const char* why, int av_error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taking_ = false;
        queue_.clear();
        queued_bytes_ = 0;
    }
    DebugLogf("live output %d: %s", index_, why);
    if (last_error_)
        last_error_->Record("live output", VARNEK_ERR_LIVE_FAILED, av_error, "live output %d %s: %s", index_,
                            LiveUrlShown(url_).c_str(), why);
    // After the words: a host that sees the state failed finds why.
    SetState(LiveState::kFailed);
}

void LiveOutput::Run() {
    // Named for top -H and the benchmark, which reads the thread's time.
    const std::string name = "varnek-live-" + std::to_string(index_);
    // Linux limits thread names to 15 characters; the prefix uses 12, leaving room for a
    // three-digit index.
    pthread_setname_np(pthread_self(), name.c_str());
    // The give-up time runs from here or from the last lost connection, not from each failed
    // attempt.
    int64_t lost_at = NowMs();
    int64_t backoff = kLiveFirstBackoffMs;
    bool connected_before = false;
    int last_error = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ending_) break;
        }
        OutputContextPtr ctx;
        int av_error = 0;
        if (Connect(&ctx, &av_error) == kOk) {
            backoff = kLiveFirstBackoffMs;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The new connection's receiver has none of the earlier pictures, so Pump() must
                // begin at a key frame.
                need_key_ = true;
            }
            const int64_t since = NowMs();
            connected_at_ms_ = since;
            // Live before the count: a host that sees the reconnection
            // counted sees the output live.
            SetState(LiveState::kLive);
            if (connected_before) ++reconnects_;
            connected_before = true;
            int32_t sent = Pump(ctx.get(), &av_error);
            if (sent == kOk) {
                // The trailer also writes out packets the muxer still held for interleaving, so it
                // gets a fresh deadline, which covers the close below as well.
                call_deadline_ms_ = NowMs() + kLiveCallTimeoutMs;
                const int r = av_write_trailer(ctx.get());
                if (r >= 0) {
                    avio_flush(ctx->pb);
                } else {
                    sent = VARNEK_ERR_LIVE_FAILED;
                    av_error = r;
                }
                Account(ctx.get());
            }
            live_ms_ += NowMs() - since;
            connected_at_ms_ = 0;
            if (sent == kOk) {
                avio_closep(&ctx->pb);
                call_deadline_ms_ = INT64_MAX;
                std::lock_guard<std::mutex> lock(mutex_);
                taking_ = false;
                queue_.clear();
                queued_bytes_ = 0;
                SetState(LiveState::kEnded);
                return;
            }
            // The connection is gone: closing it must not wait for it.
            call_deadline_ms_ = 0;
            avio_closep(&ctx->pb);
            call_deadline_ms_ = INT64_MAX;
            last_error = av_error;
            DebugLogf("live output %d: connection lost: %s", index_, AvWords(av_error).c_str());
            lost_at = NowMs();
            // Zero seconds turns reconnection off; a first connection that fails then ends the
            // output too, through the elapsed-time test below.
            if (reconnect_seconds_ == 0)
                return Fail(("connection lost: " + AvWords(av_error) + "; reconnection is off").c_str(), av_error);
            SetState(LiveState::kReconnecting);
            continue;
        }
        last_error = av_error;
        DebugLogf("live output %d: connect failed: %s", index_, AvWords(av_error).c_str());
        const int64_t now = NowMs();
        // Checked only after a failed attempt, so giving up can come later than the limit. With 30
        // s and a loss at 100000 ms, a failure at 129000 retries and one at 130000 gives up.
        if (now - lost_at >= int64_t{reconnect_seconds_} * 1000) {
            const std::string words = std::string(connected_before ? "reconnection" : "connection") + " failed: " +
                                      AvWords(av_error) + "; gave up after " + std::to_string(reconnect_seconds_) +
                                      " s";
            return Fail(words.c_str(), av_error);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // End() interrupts this pause. The delay doubles after each failure up to its cap, and a
        // successful connection resets it.
        cv_.wait_for(lock, std::chrono::milliseconds(backoff), [this] { return ending_; });
        backoff = std::min(backoff * 2, kLiveLastBackoffMs);
    }
    // The end came while not connected: the output is abandoned.
    const std::string words = "not connected at the end of the recording" +
                              (last_error < 0 ? ": " + AvWords(last_error) : std::string());
    Fail(words.c_str(), last_error);
}

// Taken without the mutex, so the values may stem from slightly different moments.
LiveFigures LiveOutput::Figures() const {
    LiveFigures f;
    f.state = static_cast<LiveState>(state_.load());
    f.bytes_sent = bytes_sent_;
    f.gops_dropped = gops_dropped_;
    f.reconnects = reconnects_;
    int64_t ms = live_ms_;
    const int64_t at = connected_at_ms_;
    if (at > 0) ms += NowMs() - at;
    // Bytes times 8000 over milliseconds gives bits per second: 1,000,000 bytes in 4000 ms are
    // 2,000,000 bit/s. Time spent disconnected is not counted, and no live time yields 0.
    f.bit_rate = ms > 0 ? f.bytes_sent * 8000 / ms : 0;
    return f;
}

}  // namespace varnek
