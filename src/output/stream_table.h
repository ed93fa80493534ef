// The output streams the writers feed, as one table, and the one rule that
// paces each stream's writer against the others: a stream whose clock runs
// more than a second ahead of another still being written waits for it, so
// that the muxer's interleaving never has to hold more than that lead. A
// further stream is a further entry; the rule and the writers' waits read
// the table, not the media by name. Each entry has the signals its waits
// wait on, and the table notifies each change only to the waits that test
// it: a second track's pushes and clock do not wake the first track's
// writer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "base/ffmpeg.h"
#include "base/run_signal.h"
#include "base/stats.h"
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
// thread of the run), so every field but the clock and the hold is fixed
// while threads read it; the marks and counts it points to are atomics.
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
    // Its writer is inside Pace(): a clock of another stream that comes
    // back within the lead wakes it.
    std::atomic<bool> held{false};
    // Its writer's wait for input also tests the other media's levels (a
    // PCM encoder's writer takes what there is once a push would be held),
    // so their growth wakes it too. Set by the writer before its first wait.
    std::atomic<bool> input_tests_others{false};

    // What the waits of this stream wait on (base/run_signal.h):
    RunSignal input;  // its writer, for a packet or PCM
    RunSignal pace;   // its writer held by the pacing: a clock back within the lead
    RunSignal room;   // its pushes, for the writers to take, and for its writer to lead

    bool Present() const { return wanted && *wanted == 1; }
    bool Ended() const { return eos && *eos == 1; }
    int64_t Unencoded() const { return unencoded ? unencoded() : -1; }
    int64_t Queued() const { return queue ? int64_t{queue->nb_packets.load()} : 0; }
};

// A wait of the pacing, given the pace signal's count before its tests
// (tests pass their own).
using PaceWait = std::function<void(uint64_t seen)>;

// Thread ownership
//   stages at construction  At(), SetRun(), SetQueue() -> before any thread of the run
//   writer threads          SetClock()       -> each its own entry's clock; notifies the held
//                                               writers it lifts and the pushes of a stream that
//                                               comes to lead
//   any thread              Clock(), Leads(), MustPace(), the entries' marks and counts
//                                            -> atomics, and entries fixed after the start
//   writer threads          Pace()           -> its entry's hold and pace signal
//   any thread              Put(), Grew(),   -> after the change, outside the queue's or FIFO's
//                           Took(),             lock: the pushes, the writers, the encode thread
//                           WakeOtherPushes()   and the close's flush of a queue
//   any thread              Everyone()       -> every signal of the table; the run marks and a
//                                               new frame rate notify it
//   waits                   Input(), Room()  -> a stream's signals, each a leaf lock
class StreamTable {
public:
    StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    OutputStream& At(StreamId id) { return streams_[static_cast<int>(id)]; }
    const OutputStream& At(StreamId id) const { return streams_[static_cast<int>(id)]; }
    // The run's stop and running marks, which end every wait of the pacing.
    void SetRun(const RunMark* stop, const RunMark* running) {
        stop_ = stop;
        running_ = running;
    }

    // The stream's packet queue: a put wakes its writer (Put()), a take its
    // pushes and those of the other media (Took()).
    void SetQueue(StreamId id, PacketQueue* queue);
    // What the stream's input buffer (a PCM FIFO) notifies after a write: Put().
    Notifier& Puts(StreamId id) { return puts_[static_cast<int>(id)]; }

    // What the stream's writer waits on for input, its pushes for room.
    RunSignal& Input(StreamId id) { return At(id).input; }
    RunSignal& Room(StreamId id) { return At(id).room; }
    // Every wait of the run: stop, a failure, an end or done mark and a new
    // frame rate concern them all.
    Notifier& Everyone() { return everyone_; }
    // Input for the writer of `id` (a packet, PCM): wakes it, and Grew().
    void Put(StreamId id);
    // A level of `id` that another medium's writer may test rose (its
    // queue, its input not yet encoded): wakes the writers that test it.
    void Grew(StreamId id);
    // The writer of `id` took input (a packet, PCM): its own pushes wait
    // for that room, and WakeOtherPushes().
    void Took(StreamId id);
    // A level of `id` fell (Took(), or the encoder took a picture): the
    // other media's pushes read it for their back-pressure.
    void WakeOtherPushes(StreamId id);

    int64_t Clock(StreamId id) const { return At(id).clock_us.load(); }
    // Wakes a held writer that this clock brings back within the lead, and
    // this stream's pushes (and another's, when this clock goes back) once
    // the pacing holds their writer, which they then no longer wait for.
    void SetClock(StreamId id, int64_t us);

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
    // until a clock it leads comes within the lead, an end or a stop. false
    // when stop was seen (the writer finishes at once); true otherwise, a
    // failure included.
    bool Pace(StreamId self, const PaceWait& wait = {});

private:
    // A notifier that calls back into the table.
    struct Wake final : Notifier {
        enum class Of { kAll, kPut, kTake };
        void Notify() override;
        StreamTable* table = nullptr;
        Of of = Of::kAll;
        int id = 0;  // the entry of a put or a take
    };

    bool AheadOfAny(StreamId self) const;
    void NotifyAll();

    const RunMark* stop_ = nullptr;
    const RunMark* running_ = nullptr;
    std::array<OutputStream, kStreamCount> streams_;
    Wake everyone_;
    std::array<Wake, kStreamCount> puts_;   // each entry's input
    std::array<Wake, kStreamCount> takes_;  // each entry's queue takes
};

}  // namespace varnek
