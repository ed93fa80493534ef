#include "mux/packet_queue.h"

#include <new>

#include "base/result.h"

namespace varnek {

namespace {

void FreeNode(PacketQueueNode* node) {
    av_packet_free(&node->packet);
    delete node;
}

int32_t Charge(const AVPacket* packet) { return packet->size + kPacketQueueNodeCharge; }

void Wake(Notifier* who) {
    if (who) who->Notify();
}

}  // namespace

void PacketQueueInit(PacketQueue* q) {
    if (q->ready) PacketQueueDestroy(q);
    q->first = nullptr;
    q->last = nullptr;
    q->nb_packets = 0;
    q->size = 0;
    q->ready = true;
}

// Any producer thread; the allocation and the payload copy happen before
// q->mutex is taken.
int32_t PacketQueuePut(PacketQueue* q, AVPacket* packet, int32_t* count) {
    if (!q->ready || !packet) return VARNEK_ERR_PACKET_NO_MEMORY;
    auto* node = new (std::nothrow) PacketQueueNode;
    if (!node) return VARNEK_ERR_PACKET_NO_MEMORY;
    node->packet = av_packet_alloc();
    if (!node->packet) {
        delete node;
        return VARNEK_ERR_PACKET_NO_MEMORY;
    }
    av_packet_move_ref(node->packet, packet);
    // A borrowed payload may be overwritten by the host as soon as we return.
    if (av_packet_make_refcounted(node->packet) < 0) {
        av_packet_move_ref(packet, node->packet);
        FreeNode(node);
        return VARNEK_ERR_PACKET_NO_MEMORY;
    }

    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->last)
            q->last->next = node;
        else
            q->first = node;
        q->last = node;
        const int32_t now = q->nb_packets.fetch_add(1) + 1;
        if (count) *count = now;
        q->size.fetch_add(Charge(node->packet));
    }
    Wake(q->on_put);
    return kOk;
}

// Any consumer thread; takes q->mutex for the unlinking only.
bool PacketQueueGet(PacketQueue* q, AVPacket* packet) {
    if (!q->ready || !packet) return false;
    PacketQueueNode* node = nullptr;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        node = q->first;
        if (!node) return false;
        q->first = node->next;
        if (!q->first) q->last = nullptr;
        q->nb_packets.fetch_sub(1);
        q->size.fetch_sub(Charge(node->packet));
    }
    Wake(q->on_take);

    // Overwriting a record that still holds a reference would leak it.
    av_packet_unref(packet);
    av_packet_move_ref(packet, node->packet);
    FreeNode(node);
    return true;
}

// Any thread; the list is detached under q->mutex and freed outside it.
void PacketQueueFlush(PacketQueue* q) {
    if (!q->ready) return;
    PacketQueueNode* node = nullptr;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        node = q->first;
        q->first = nullptr;
        q->last = nullptr;
        q->nb_packets = 0;
        q->size = 0;
    }
    Wake(q->on_take);
    while (node) {
        PacketQueueNode* next = node->next;
        FreeNode(node);
        node = next;
    }
}

void PacketQueueDestroy(PacketQueue* q) {
    if (!q->ready) return;
    PacketQueueFlush(q);
    q->ready = false;
}

}  // namespace varnek
