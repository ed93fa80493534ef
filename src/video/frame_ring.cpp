#include "video/frame_ring.h"

#include <cstring>
#include <limits>
#include <new>

#include "instance/ffmpeg.h"

namespace varnek {

namespace {

// Releases the slots linked from first by next links (an open chain or the
// closed circle of slot_count slots).
void FreeSlots(FrameRingSlot* first, int32_t slot_count) {
    FrameRingSlot* slot = first;
    for (int32_t i = 0; i < slot_count && slot; ++i) {
        FrameRingSlot* next = slot->next;
        av_free(slot->buffer);
        delete slot;
        slot = next;
    }
}

}  // namespace

FrameRing* FrameRingCreate(int32_t slot_size, int32_t slot_count) {
    // Both factors are checked: two negatives would give a positive product.
    if (slot_size <= 0 || slot_count <= 0) return nullptr;
    const int64_t total = static_cast<int64_t>(slot_size) * slot_count;
    if (total > std::numeric_limits<int32_t>::max()) return nullptr;

    auto* ring = new (std::nothrow) FrameRing;
    if (!ring) return nullptr;
    ring->slot_size = slot_size;
    ring->slot_count = slot_count;

    FrameRingSlot* last = nullptr;
    int32_t made = 0;
    for (; made < slot_count; ++made) {
        auto* slot = new (std::nothrow) FrameRingSlot;
        if (!slot) break;
        if (!ring->head)
            ring->head = slot;
        else
            last->next = slot;
        last = slot;
    }
    if (made < slot_count) {
        FreeSlots(ring->head, made);
        delete ring;
        return nullptr;
    }
    last->next = ring->head;
    return ring;
}

// Any thread; no lock.
int32_t FrameRingCount(const FrameRing* ring) { return ring ? ring->count.load() : 0; }

// Producer thread; the full test is made before ring->mutex is taken and
// again under it, so a second producer can never overwrite an unread frame.
int32_t FrameRingPut(FrameRing* ring, const uint8_t* source) {
    if (!ring || !source || ring->count >= ring->slot_count) return 0;
    std::lock_guard<std::mutex> lock(ring->mutex);
    const int32_t count = ring->count;
    if (count >= ring->slot_count) return 0;
    FrameRingSlot* slot = ring->head;
    for (int32_t i = 0; i < count; ++i) slot = slot->next;
    if (!slot->buffer) slot->buffer = static_cast<uint8_t*>(av_malloc(ring->slot_size));
    if (!slot->buffer) return 0;
    std::memcpy(slot->buffer, source, ring->slot_size);
    ring->count.fetch_add(1);
    return 1;
}

// Consumer thread; the empty test is made before ring->mutex is taken and
// again under it.
int32_t FrameRingGet(FrameRing* ring, uint8_t* destination) {
    if (!ring || !destination || ring->count <= 0) return 0;
    std::lock_guard<std::mutex> lock(ring->mutex);
    if (ring->count <= 0) return 0;
    std::memcpy(destination, ring->head->buffer, ring->slot_size);
    ring->head = ring->head->next;
    ring->count.fetch_sub(1);
    return 1;
}

int32_t FrameRingFree(FrameRing* ring) {
    if (!ring) return 1;
    FreeSlots(ring->head, ring->slot_count);
    delete ring;
    return 1;
}

int32_t FrameRingBufferedSlots(const FrameRing* ring) {
    if (!ring) return 0;
    int32_t n = 0;
    const FrameRingSlot* slot = ring->head;
    for (int32_t i = 0; i < ring->slot_count; ++i, slot = slot->next)
        if (slot->buffer) ++n;
    return n;
}

}  // namespace varnek
