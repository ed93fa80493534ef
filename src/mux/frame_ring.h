// Bounded FIFO of equal-sized byte slots (raw pictures for the encode thread).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace varnek {

struct FrameRingSlot;

struct FrameRing {
    int32_t slot_size = 0;
    int32_t slot_count = 0;
    pthread_mutex_t mutex;
    FrameRingSlot* head = nullptr;
    FrameRingSlot* tail = nullptr;
    std::atomic<int32_t> count{0};
};

// Null when slot_size * slot_count is not positive, does not fit int32, or
// resources run out.
FrameRing* FrameRingCreate(int32_t slot_size, int32_t slot_count);
int32_t FrameRingCount(const FrameRing* ring);
// 1 when slot_size bytes of source were stored, 0 when the ring is full.
int32_t FrameRingPut(FrameRing* ring, const uint8_t* source);
// 1 when the oldest frame was copied out (slot_size bytes), 0 when empty.
int32_t FrameRingGet(FrameRing* ring, uint8_t* destination);
// Always 1; a null ring does nothing.
int32_t FrameRingFree(FrameRing* ring);

}  // namespace varnek
