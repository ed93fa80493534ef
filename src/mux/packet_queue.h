// Thread-safe FIFO of encoded packets between the producers and a writer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "instance/ffmpeg.h"

namespace varnek {

// Each queued packet is charged its payload size plus this fixed amount.
constexpr int32_t kPacketQueueNodeCharge = 88;

struct PacketQueueNode;

struct PacketQueue {
    PacketQueueNode* first = nullptr;
    PacketQueueNode* last = nullptr;
    std::atomic<int32_t> nb_packets{0};
    std::atomic<int32_t> size{0};
    pthread_mutex_t mutex;
    bool mutex_ready = false;  // "its lock exists"
};

// Empties the queue and creates its mutex; 1 when the mutex exists, else 0.
int32_t PacketQueueInit(PacketQueue* q);
// 0 when appended (the queue then owns the payload: a borrowed payload is
// copied, a ref-counted one is moved), -1 when nothing was queued and the
// packet is left with the caller.
int32_t PacketQueuePut(PacketQueue* q, AVPacket* packet);
// 1 when the oldest packet was moved into *packet (caller unrefs it), 0 when empty.
int32_t PacketQueueGet(PacketQueue* q, AVPacket* packet);
void PacketQueueFlush(PacketQueue* q);
void PacketQueueDestroy(PacketQueue* q);

}  // namespace varnek
