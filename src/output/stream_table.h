// The output streams the writers feed, as one table, and the one rule that
// paces each stream's writer against the others: a stream whose clock runs
// more than a second ahead of another still being written waits for it, so
// that the muxer's interleaving never has to hold more than that lead. A
// further stream is a further entry; the rule and the writers' waits read
// the table, not the media by name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "base/ffmpeg.h"
#include "base/run_signal.h"
#include "base/stats.h"
#include "base/time_base.h"
#include "mux/packet_queue.h"

namespace varnek {

// How far one stream's writer may run ahead of another still being written.
constexpr int64_t kStreamLeadUs = 1000000;

// Audio tracks: track 0 and up to seven more, each its own stream.
constexpr int kMaxAudioTracks = VARNEK_AUDIO_TRACKS_MAX;

// The entries, in the order the start adds the container's streams: the
// video, then audio track k at kAudio + k (AudioTrackId).
enum class StreamId : int { kVideo = 0, kAudio = 1 };
constexpr int kStreamCount = 1 + kMaxAudioTracks;
constexpr StreamId AudioTrackId(int track) { return static_cast<StreamId>(static_cast<int>(StreamId::kAudio) + track); }

// One output stream. Its stage fills the entry when it is made (before any
// thread of the run), so every field but the clock is fixed while threads
// read it; the marks and counts it points to are atomics.
struct OutputStream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;  // its stream in the container
    Medium medium = Medium::kVideo;           // its row of the statistics
    // The run writes this stream while *wanted is 1: the snapshot's switch.
    const int32_t* wanted = nullptr;
    const RunMark* eos = nullptr;  // the host marked the end of its input
    PacketQueue* queue = nullptr;  // packets waiting for its writer
    // Input taken but not yet encoded (pictures in a ring, PCM bytes), in the
    // stage's own unit; -1 while the stage has no such buffer.
    std::function<int64_t()> unencoded;
    // Microseconds of the last packet its writer handed on.
    std::atomic<int64_t> clock_us{0};

    bool Present() const { return wanted && *wanted == 1; }
    bool Ended() const { return eos && *eos == 1; }
    int64_t Unencoded() const { return unencoded ? unencoded() : -1; }
    int64_t Queued() const { return queue ? int64_t{queue->nb_packets.load()} : 0; }
};

// A wait of the pacing, given the run's change count before its tests
// (tests pass their own).
using PaceWait = std::function<void(uint64_t seen)>;

// Thread ownership
//   stages at construction  At(), SetRun()   -> before any thread of the run
//   writer threads          SetClock()       -> each its own entry's clock; notifies the run
//   any thread              Clock(), Leads(), MustPace(), the entries' marks and counts
//                                            -> atomics, and entries fixed after the start
//   writer threads          Pace()           -> waits on the run's change signal
class StreamTable {
public:
    explicit StreamTable(RunSignal& changes) : changes_(changes) {}
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    OutputStream& At(StreamId id) { return streams_[static_cast<int>(id)]; }
    const OutputStream& At(StreamId id) const { return streams_[static_cast<int>(id)]; }
    // The run's stop and running marks, which end every wait of the pacing.
    void SetRun(const RunMark* stop, const RunMark* running) {
        stop_ = stop;
        running_ = running;
    }

    int64_t Clock(StreamId id) const { return At(id).clock_us.load(); }
    // Each writer holds back for the others' clocks, so a set wakes them.
    void SetClock(StreamId id, int64_t us) {
        At(id).clock_us.store(us);
        changes_.Notify();
    }

    // The least input taken but not yet encoded among the present streams
    // of this medium (their stages' own units); -1 when none has such a
    // buffer. A stream starved of input shows 0 here, whichever it is.
    int64_t LeastUnencoded(Medium medium) const;

    // The rule: `self` leads another present stream whose end is not marked
    // by more than kStreamLeadUs.
    bool Leads(StreamId self) const;
    // Leads() while the run goes on (neither stopped nor failed).
    bool MustPace(StreamId self) const;
    // The writer of `self`, after each write: waits while it leads, each wait
    // until the run changes. false when stop was seen (the writer finishes at
    // once); true otherwise, a failure included.
    bool Pace(StreamId self, const PaceWait& wait = {});

private:
    bool AheadOfAny(StreamId self) const;

    RunSignal& changes_;
    const RunMark* stop_ = nullptr;
    const RunMark* running_ = nullptr;
    std::array<OutputStream, kStreamCount> streams_;
};

}  // namespace varnek
