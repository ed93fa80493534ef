// Live outputs: the recording's encoded packets sent on to a streaming server
// (FLV over RTMP, MPEG-TS over SRT or UDP) while the file is written.
//
// Each live output takes references to the packets the file's writers write
// (never a second encoding) into a queue of its own, bounded in media time,
// and sends them from a thread of its own, so that a slow or broken network
// never holds the file or the host. When the queue overflows, its oldest
// whole GOPs go (counted); after a drop of the connection the thread
// reconnects with a growing back-off and resumes at a key frame.
//
// Thread ownership
//   host thread    constructor, Prepare(), Start()  -> at the start, before any file writer runs
//   writer threads Add()                            -> mutex_, briefly: a reference, no copy;
//                                                      never waits for the network
//   live thread    Run() and everything it muxes    -> the live muxer context, the connection's
//                                                      I/O: this thread alone, no lock
//   any thread     End(), Figures(), LastWords()    -> mutex_ (the figures are atomics)
//   closing thread Close()                          -> End(), then the join; the interrupt
//                                                      callback bounds every network call
// mutex_ guards the queue, its bytes, ending_, need_key_, skip_to_key_ and
// last_words_; cv_ wakes the live thread for a packet, the end or the close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ffmpeg.h"
#include "base/last_error.h"

namespace varnek {

constexpr int kMaxLiveOutputs = 4;
// Media time a live output may fall behind the file before whole GOPs of it
// are dropped; and a bound in bytes beside it, for a very high bit rate.
constexpr int32_t kLiveQueueSeconds = 3;
constexpr int64_t kLiveQueueMaxBytes = int64_t{64} << 20;
// Reconnection: the first wait, doubled after each failed attempt up to the
// last; the default give-up time.
constexpr int64_t kLiveFirstBackoffMs = 500;
constexpr int64_t kLiveLastBackoffMs = 8000;
constexpr int32_t kLiveDefaultReconnectSeconds = 60;
// A connect, or a single write, that takes longer is given up as a lost
// connection; at the end what is queued has this long to go out.
constexpr int64_t kLiveCallTimeoutMs = 5000;
constexpr int64_t kLiveEndDrainMs = 3000;

// The VARNEK_LIVE_* states of the header, kept equal.
enum class LiveState : int32_t { kNone = 0, kConnecting = 1, kLive = 2, kReconnecting = 3, kFailed = 4, kEnded = 5 };

struct LiveFigures {
    LiveState state = LiveState::kNone;
    int64_t bytes_sent = 0;
    int64_t bit_rate = 0;  // bits per second sent, averaged over the time connected
    int64_t gops_dropped = 0;
    int64_t reconnects = 0;
};

// The container a live URL's scheme carries ("flv", "mpegts"), or null for
// another scheme.
const char* LiveMuxerOf(const char* url);
// What the words about a live output may show of its URL: the scheme and the
// host, never a path or a query (they may carry a stream key).
std::string LiveUrlShown(const std::string& url);

class LiveOutput {
public:
    // index: the host's number of the output (0..3), for the words.
    LiveOutput(int index, std::string url, int32_t reconnect_seconds, LastError* last_error);
    ~LiveOutput();
    LiveOutput(const LiveOutput&) = delete;
    LiveOutput& operator=(const LiveOutput&) = delete;

    // Once the file's header fixed its streams: the scheme, this FFmpeg's
    // protocol for it, and whether the live container carries every codec.
    // kOk, or VARNEK_ERR_LIVE_PROTOCOL / VARNEK_ERR_LIVE_CODEC with words in *why.
    int32_t Prepare(const AVFormatContext* file, std::string* why);
    // Starts the live thread; VARNEK_ERR_THREAD_START when the system refuses.
    int32_t Start();

    // A packet about to go into the file, stamps in its stream's time base.
    void Add(const AVPacket* packet);
    // Nothing more comes: a connected output sends what is queued (within
    // kLiveEndDrainMs) and ends its stream; one not connected is abandoned.
    void End();
    // End(), then waits for the live thread.
    void Close();

    LiveFigures Figures() const;
    const std::string& Url() const { return url_; }

private:
    struct Entry {
        PacketPtr packet;
        int64_t us = 0;
        bool video = false;
        bool key = false;
    };
    struct StreamInfo {
        AVCodecParameters* par = nullptr;  // owned
        AVRational time_base{1, 1000000};
        bool video = false;
    };

    void Run();
    // One connection: the context, the I/O, the header. kOk, or
    // VARNEK_ERR_LIVE_FAILED with FFmpeg's code in *av_error.
    int32_t Connect(OutputContextPtr* out, int* av_error);
    // Sends until the end (kOk) or a failure (VARNEK_ERR_LIVE_FAILED, FFmpeg's
    // code in *av_error).
    int32_t Pump(AVFormatContext* ctx, int* av_error);
    // Under mutex_: drops the oldest GOP of the queue.
    void DropFrontGop();
    // Under mutex_: on a new connection, the queue from its newest key frame.
    bool ResumeAtKey();
    void Fail(const char* why, int av_error);
    // Adds what the connection's I/O took since the last count.
    void Account(AVFormatContext* ctx);
    void SetState(LiveState s) { state_.store(static_cast<int32_t>(s)); }
    static int Interrupt(void* opaque);
    static int64_t NowMs();

    const int index_;
    const std::string url_;
    const int32_t reconnect_seconds_;
    LastError* const last_error_;
    const char* muxer_ = nullptr;
    std::vector<StreamInfo> streams_;  // fixed by Prepare()
    bool has_video_ = false;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    int64_t queued_bytes_ = 0;
    int64_t newest_us_ = 0;
    bool ending_ = false;
    bool need_key_ = false;     // a new connection waits for a key frame
    bool skip_to_key_ = false;  // the newest GOP was dropped: nothing until the next key frame
    bool taking_ = true;        // false once failed or ended

    std::atomic<int32_t> state_{0};
    std::atomic<int64_t> bytes_sent_{0};
    std::atomic<int64_t> live_ms_{0};          // time connected, connections ended
    std::atomic<int64_t> connected_at_ms_{0};  // 0 while not connected
    std::atomic<int64_t> gops_dropped_{0};
    std::atomic<int64_t> reconnects_{0};
    // The interrupt callback's bounds: the running call's deadline, the end's.
    std::atomic<int64_t> call_deadline_ms_{INT64_MAX};
    std::atomic<int64_t> end_deadline_ms_{INT64_MAX};
    std::atomic<bool> ending_now_{false};  // End() came
    int64_t io_mark_ = 0;  // live thread: the connection's bytes counted so far
};

}  // namespace varnek
