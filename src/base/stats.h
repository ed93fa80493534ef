// Statistics of one encoding: counters and levels that the library's threads
// update where each decision is made, read by apiEncoderGetStats at any time.
//
// Thread ownership
//   host push threads  Add(), SetLevel() of what they take in       -> atomics only
//   encode thread      Add(kPicturesEncoded), SetLevel(kRing)       -> atomics only
//   writer threads     Written(), SetOutputBytes(), SetLevel(queue) -> atomics only
//   push and writers   AddTrack() of their own track                -> atomics only
//   host thread        SetEncoder() (encode start), the run marks   -> names_mutex_ for the copy of a name
//   any thread         Fill(), State()                              -> atomics; names_mutex_ for the names
// names_mutex_ is held for a copy of 32 bytes and nothing else, so a reader
// never waits for a write into the container.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "varnek/varnek.h"

namespace varnek {

enum class Medium { kVideo = 0, kAudio = 1 };

enum class Counter {
    kPicturesPushed,
    kPicturesEncoded,
    kPicturesRepeated,
    kPicturesDroppedPacing,
    kPicturesDroppedRingFull,
    kPcmFramesPushed,
    kPcmFramesEncoded,
    kVideoPacketsPushed,
    kAudioPacketsPushed,
    kCount
};

// Counts of one audio track (VarnekTrackStats).
enum class TrackCounter { kPushed, kDropped, kEncoded, kPackets, kBytes, kCount };

// Levels that also keep their highest value.
enum class Level { kVideoQueue, kAudioQueue, kRing, kPcmFifoMs, kCount };

class Stats {
public:
    // Milliseconds of a monotonic clock; tests pass their own.
    using NowMs = int64_t (*)();
    static int64_t SteadyNowMs();

    explicit Stats(NowMs now_ms = SteadyNowMs) : now_ms_(now_ms) {}
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    void Add(Counter c, int64_t n = 1) { counters_[Index(c)].fetch_add(n, std::memory_order_relaxed); }
    // Audio track `track`'s own count (0..VARNEK_AUDIO_TRACKS_MAX-1; others ignored).
    void AddTrack(int track, TrackCounter c, int64_t n = 1) {
        if (track >= 0 && track < VARNEK_AUDIO_TRACKS_MAX)
            tracks_[static_cast<size_t>(track)][static_cast<size_t>(c)].fetch_add(n, std::memory_order_relaxed);
    }
    int64_t Get(Counter c) const { return counters_[Index(c)].load(std::memory_order_relaxed); }
    int64_t GetTrack(int track, TrackCounter c) const {
        if (track < 0 || track >= VARNEK_AUDIO_TRACKS_MAX) return 0;
        return tracks_[static_cast<size_t>(track)][static_cast<size_t>(c)].load(std::memory_order_relaxed);
    }
    // The level now; the peak follows it up, never down.
    void SetLevel(Level l, int64_t value);
    // A producer's change: reached is the count it left under the queue's
    // lock, which the consumer may have lowered since. The peak takes
    // reached; the level now is the fresh count.
    void SetLevel(Level l, int64_t now, int64_t reached);
    void SetRingCapacity(int32_t slots) { ring_capacity_.store(slots, std::memory_order_relaxed); }

    // A packet went into the container: its payload bytes and, when known,
    // its presentation time in ms (the clock keeps the highest).
    void Written(Medium m, int64_t bytes, bool has_pts, int64_t pts_ms);
    // avio_tell of the output after a write. A muxer may seek back to patch
    // its header; the file does not shrink, so neither does this.
    void SetOutputBytes(int64_t bytes) { RaiseTo(output_bytes_, bytes); }

    // FFmpeg's name of an opened encoder (cut to 31 bytes); null clears it.
    void SetEncoder(Medium m, const char* name);
    void SetHwFallback() { hw_fallback_.store(1, std::memory_order_relaxed); }

    // The run. Started comes before the worker threads start (it starts the
    // wall clock); the first of done, failed and stopped is final and stops it.
    // `audio_writers`: the audio tracks' writers, which are also the tracks
    // the figures show; audio ends with the last.
    void Started(bool video, bool audio, int32_t audio_writers = 1);
    void EndMarked(Medium m) { ends_.fetch_or(Bit(m)); }
    // Every exit path of a writer thread; the last one of the started media
    // makes the state done unless a failure or a stop came first.
    void WriterEnded(Medium m);
    void Failed() { Finish(VARNEK_STATE_FAILED); }
    void Stopped() { Finish(VARNEK_STATE_STOPPED); }
    int32_t State() const;

    // Every field of the struct this build knows, size included.
    void Fill(VarnekStats* out) const;

private:
    static constexpr size_t Index(Counter c) { return static_cast<size_t>(c); }
    static constexpr uint32_t Bit(Medium m) { return 1u << static_cast<uint32_t>(m); }
    static void RaiseTo(std::atomic<int64_t>& peak, int64_t value);
    void Finish(int32_t state);

    struct Output {
        std::atomic<int64_t> packets{0};
        std::atomic<int64_t> bytes{0};
        std::atomic<int64_t> clock_ms{0};
    };
    struct Gauge {
        std::atomic<int64_t> now{0};
        std::atomic<int64_t> peak{0};
    };

    const NowMs now_ms_;
    std::array<std::atomic<int64_t>, static_cast<size_t>(Counter::kCount)> counters_{};
    std::array<Gauge, static_cast<size_t>(Level::kCount)> levels_{};
    std::array<Output, 2> written_{};
    std::atomic<int64_t> output_bytes_{0};
    std::atomic<int32_t> ring_capacity_{0};
    std::atomic<int32_t> hw_fallback_{0};

    std::atomic<bool> started_{false};
    std::atomic<uint32_t> media_{0};
    std::atomic<uint32_t> ends_{0};
    std::atomic<uint32_t> writers_ended_{0};
    std::atomic<int32_t> audio_writers_{1};  // still to end
    std::atomic<int32_t> audio_tracks_{0};
    std::array<std::array<std::atomic<int64_t>, static_cast<size_t>(TrackCounter::kCount)>, VARNEK_AUDIO_TRACKS_MAX>
        tracks_{};
    std::atomic<int32_t> final_state_{0};  // 0 while not final
    std::atomic<int64_t> start_ms_{0};
    std::atomic<int64_t> end_ms_{0};

    mutable std::mutex names_mutex_;
    std::array<std::array<char, 32>, 2> encoders_{};  // guarded by names_mutex_
};

}  // namespace varnek
