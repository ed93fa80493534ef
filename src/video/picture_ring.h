// Bounded FIFO of pictures from the host's push to the encode thread (push
// mode 1), one pass over each host picture: the host copies (or converts)
// it straight into a slot buffer and the encode thread reads it from there.
//
// Thread ownership
//   producer (host thread)    Reserve(), Store::Write(), Store::Area(), Store::Publish()
//                             -> mutex_ only to reserve and to publish; the copy runs without it
//   consumer (encode thread)  Take(), Picture::Release(), TrimIdleBuffers()
//                             -> waits on ready_ under mutex_; converts from the slot without it;
//                                releases idle buffers to the system without it. A Picture
//                                handed on (to the encoder, reading the slot in place) is
//                                released by the thread that ends it: mutex_ briefly
//   maker (the ring's own     MakeSpares()  -> with ready_spares: waits on need_ under mutex_;
//   thread)                   maps buffers without it, adds them to the spares under it;
//                             after the end mark, unmaps the spares the drain frees, without it
//   any thread                MarkEnd(), Stop()  -> mutex_ briefly, wake the consumer
//                             Count(), BufferCount(), CopiedBytes(), ProducerMadeCount()  -> atomics only
//   owner                     Create(), destructor  -> no other thread uses the ring; the
//                             destructor ends the maker first
//   mutex_ guards stored_, spare_, reserved_, ended_, stopped_, make_wanted_, making_, trimming_,
//   quit_.
//
// A Store or Picture handle belongs to the thread that got it or to whoever
// it is handed on to; it must not outlive the ring.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace varnek {

class PictureRing {
public:
    struct Options {
        // Buffers made (and touched) at creation and never given back, so
        // that a ring the encoder keeps empty never allocates while the host
        // waits for its push.
        int32_t kept_buffers = 0;
        // Spare buffers a thread of the ring keeps made ahead of the
        // producer, so that a growing ring maps memory off the host's
        // thread: fresh memory can cost tens of copies. 0: no such thread;
        // the producer maps what it needs.
        int32_t ready_spares = 0;
        // Bytes at the start of each picture-sized buffer faulted in when it
        // is made; 0, or a slot or more: the whole buffer. A ring whose
        // pictures mostly fill less then holds only what they fill.
        int64_t touched_bytes = 0;
        // A spare buffer unused for this long goes back to the system, but
        // never the last ready_spares nor below kept_buffers in all. After
        // the end mark every spare above kept_buffers goes back at once.
        int64_t idle_ms = 3000;
        // Milliseconds of a monotonic clock; steady_clock when empty.
        std::function<int64_t()> now_ms;
    };

    // A reserved slot, filled by the producer. Destroyed unpublished, it
    // hands its buffer back unstored.
    class Store {
    public:
        Store() = default;
        Store(Store&& other) noexcept;
        Store& operator=(Store&& other) noexcept;
        Store(const Store&) = delete;
        Store& operator=(const Store&) = delete;
        ~Store();

        explicit operator bool() const { return data_ != nullptr; }
        // Copies n bytes to offset in the slot (counted in CopiedBytes);
        // false, nothing written, when they do not lie inside the slot.
        bool Write(int64_t offset, const void* source, int64_t n);
        // The n bytes at offset, for a producer that writes them itself (a
        // conversion), with read_bytes of the host's picture counted in
        // CopiedBytes; null when they do not lie inside the slot.
        uint8_t* Area(int64_t offset, int64_t n, int64_t read_bytes);
        // Appends the slot as the newest picture, to be encoded repeats times
        // (at least once). False when it could not be stored (then dropped).
        // *count, when given, gets the pictures stored once it was appended.
        bool Publish(int32_t repeats, int32_t* count = nullptr);

    private:
        friend class PictureRing;
        PictureRing* ring_ = nullptr;
        uint8_t* data_ = nullptr;
    };

    // The oldest picture, taken by the consumer; handed back, for reuse, by
    // Release() or when destroyed.
    class Picture {
    public:
        Picture() = default;
        Picture(Picture&& other) noexcept;
        Picture& operator=(Picture&& other) noexcept;
        Picture(const Picture&) = delete;
        Picture& operator=(const Picture&) = delete;
        ~Picture() { Release(); }

        explicit operator bool() const { return data_ != nullptr; }
        const uint8_t* data() const { return data_; }  // slot_size() bytes
        int32_t repeats() const { return repeats_; }
        void Release();

    private:
        friend class PictureRing;
        PictureRing* ring_ = nullptr;
        uint8_t* data_ = nullptr;
        int32_t repeats_ = 0;
    };

    enum class Taken { kPicture, kEnd, kStopped };

    // Null when slot_size or slot_count is not positive, when their product
    // does not fit int32, or when resources run out.
    static std::unique_ptr<PictureRing> Create(int32_t slot_size, int32_t slot_count, Options options);
    static std::unique_ptr<PictureRing> Create(int32_t slot_size, int32_t slot_count) {
        return Create(slot_size, slot_count, Options());
    }
    ~PictureRing();
    PictureRing(const PictureRing&) = delete;
    PictureRing& operator=(const PictureRing&) = delete;

    // Producer. An empty handle when slot_count pictures are stored or being
    // stored, after Stop(), or when no buffer can be had (nothing stored).
    // Without a spare it waits for the maker's next buffer (or one the
    // consumer gives back first); it maps one itself only without a maker,
    // or when the maker could not.
    Store Reserve();

    // Consumer. Waits until a picture is stored (kPicture, the oldest one
    // moved into picture), the end is marked and every picture stored before
    // it has been taken (kEnd), or the ring is stopped (kStopped, stored
    // pictures abandoned). While it waits, idle spare buffers are released.
    Taken Take(Picture* picture);
    // Consumer. Releases the spare buffers unused for idle_ms, keeping
    // kept_buffers in all; after MarkEnd(), without a maker, every spare
    // above kept_buffers. The number released.
    int32_t TrimIdleBuffers();

    void MarkEnd();
    void Stop();

    int32_t Count() const { return count_.load(); }          // pictures stored, not yet taken
    int32_t BufferCount() const { return buffers_.load(); }  // slot buffers held, in use or spare
    int64_t CopiedBytes() const { return copied_bytes_.load(); }         // host bytes written or converted into slots
    int64_t ProducerMadeCount() const { return producer_made_.load(); }  // buffers Reserve() mapped itself
    int32_t slot_size() const { return slot_size_; }
    int32_t slot_count() const { return slot_count_; }

private:
    struct Stored {
        uint8_t* data;
        int32_t repeats;
    };
    struct Spare {
        uint8_t* data;
        int64_t freed_ms;
    };

    PictureRing(int32_t slot_size, int32_t slot_count, Options options);
    int64_t NowMs() const;
    uint8_t* Allocate();
    void Free(uint8_t* data);
    bool Append(uint8_t* data, int32_t repeats, int32_t* count);
    bool CanTrimLocked() const;
    bool SpareWantedLocked() const;
    bool EndTrimWantedLocked() const;  // the end marked, and spares above kept_buffers
    // Moves up to one trim batch of spares, oldest first, into batch: while more than
    // floor are spare, more than kept_buffers are held, and the oldest has been
    // unused for idle_ms at now. The number moved; the caller frees them.
    int PopSparesLocked(uint8_t** batch, int32_t floor, int64_t idle_ms, int64_t now);
    // Sets make_wanted_; true when the maker must be woken (need_).
    bool AskForSparesLocked();
    void MakeSpares();
    void GiveBack(uint8_t* data);  // a reserved or taken buffer to the spares
    void Unreserve(uint8_t* data);

    const int32_t slot_size_;
    const int32_t slot_count_;
    const Options options_;

    std::mutex mutex_;
    std::condition_variable ready_;  // a picture stored, the end marked, stopped, or a new spare to time
    std::condition_variable need_;   // the maker: spares wanted, or quit
    std::condition_variable made_;   // the producer: a buffer made or given back, or stopped
    std::deque<Stored> stored_;      // oldest first
    std::deque<Spare> spare_;        // most recently freed last; taken from the back
    int32_t reserved_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
    bool make_wanted_ = false;  // set by Reserve(), cleared by the maker when it stops making
    bool making_ = false;       // the maker is mapping a buffer
    bool trimming_ = false;     // the maker is unmapping spares after the end mark
    bool quit_ = false;

    std::atomic<int32_t> count_{0};  // stored_.size(), written under mutex_
    std::atomic<int32_t> buffers_{0};
    std::atomic<int64_t> copied_bytes_{0};
    std::atomic<int64_t> producer_made_{0};

    std::thread maker_;  // started by Create() with ready_spares; joined by the destructor
};

}  // namespace varnek
