// Thread-safe FIFO of encoded packets between the producers and a writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/ffmpeg.h"
#include "base/run_signal.h"

namespace varnek {

// Each queued packet is charged its payload size plus this fixed amount.
constexpr int32_t kPacketQueueNodeCharge = 88;

// The packet is a separate av_packet_alloc record: AVPacket's size is not ABI
// we build on.
struct PacketQueueNode {
    AVPacket* packet = nullptr;  // owned; holds the queue's reference to the payload
    PacketQueueNode* next = nullptr;
};

struct PacketQueue {
    PacketQueueNode* first = nullptr;
    PacketQueueNode* last = nullptr;
    std::atomic<int32_t> nb_packets{0};  // written under mutex, read without it
    std::atomic<int32_t> size{0};        // likewise: payload sizes + the node charge
    std::mutex mutex;
    bool ready = false;  // between Init and Destroy; Put and Get refuse otherwise
    // Notified outside mutex: on_put after each Put (the writer waits for a
    // packet), on_take after each Get and Flush (the pushes wait for room).
    // Set by the owner, kept by Init.
    Notifier* on_put = nullptr;
    Notifier* on_take = nullptr;
};

// Empties the queue and makes it usable. A queue that is still initialised
// is destroyed first (its packets freed).
void PacketQueueInit(PacketQueue* q);
// Any producer thread; takes q->mutex for the linking only.
// kOk when appended: the queue then owns the payload (a borrowed one is
// copied into a padded buffer of its own, a ref-counted one is moved) and
// *packet is left blank for reuse. VARNEK_ERR_PACKET_NO_MEMORY when nothing
// was queued (no memory, or the queue not initialised) and *packet is
// untouched.
// *count, when given, gets the packets queued once this one was linked: the
// writer may have taken it before the caller could read nb_packets.
int32_t PacketQueuePut(PacketQueue* q, AVPacket* packet, int32_t* count = nullptr);
// Any consumer thread; takes q->mutex.
// True when the oldest packet was moved into *packet (whatever *packet held
// is released first; the caller unrefs the result); false when there was
// none to take (*packet untouched). An empty queue is no failure.
bool PacketQueueGet(PacketQueue* q, AVPacket* packet);
// Any thread; takes q->mutex. Frees every queued packet; the queue stays usable.
void PacketQueueFlush(PacketQueue* q);
// Only once no other thread uses the queue: flush, then mark it unusable.
void PacketQueueDestroy(PacketQueue* q);

}  // namespace varnek
