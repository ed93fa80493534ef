// Bounded FIFO of equal-sized byte slots (raw pictures for the encode thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace varnek {

struct FrameRingSlot {
    uint8_t* buffer = nullptr;  // slot_size bytes, allocated on the first store here
    FrameRingSlot* next = nullptr;
};

struct FrameRing {
    int32_t slot_size = 0;
    int32_t slot_count = 0;
    std::mutex mutex;
    FrameRingSlot* head = nullptr;  // oldest frame, or the next slot to fill when empty
    std::atomic<int32_t> count{0};  // written under mutex, read without it
};

// Null when slot_size or slot_count is not positive, when their product does
// not fit int32, or when resources run out.
FrameRing* FrameRingCreate(int32_t slot_size, int32_t slot_count);
// Any thread; reads count without the lock.
int32_t FrameRingCount(const FrameRing* ring);
// Producer thread; takes ring->mutex.
// 1 when slot_size bytes of source were stored, 0 when the ring is full or
// the slot's buffer could not be allocated (nothing stored).
int32_t FrameRingPut(FrameRing* ring, const uint8_t* source);
// Consumer thread; takes ring->mutex.
// 1 when the oldest frame was copied out (slot_size bytes), 0 when empty.
int32_t FrameRingGet(FrameRing* ring, uint8_t* destination);
// Only once no other thread uses the ring. Always 1; a null ring does nothing.
int32_t FrameRingFree(FrameRing* ring);
// Number of slots that have their buffer (for tests and traces); no lock.
int32_t FrameRingBufferedSlots(const FrameRing* ring);

}  // namespace varnek
