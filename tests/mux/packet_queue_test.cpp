/*
 * Tests the packet queue as a first-in, first-out store that takes over what it is given. A
 * successful put moves a ref-counted payload or copies a borrowed one and empties the caller's
 * record, while a refused put leaves the packet with the caller. The tests also follow the packet
 * and byte counts, the first and last links, and the queue's behaviour before init and after
 * destroy. One test runs a producer and a consumer thread against each other to check order and
 * content under contention.
 */
#include "mux/packet_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/result.h"

namespace varnek {
namespace {

// A ref-counted packet of `size` bytes, every byte `fill`.
PacketPtr RefCounted(int size, uint8_t fill, int64_t pts = 0) {
    PacketPtr p(av_packet_alloc());
    // av_new_packet resets the record's fields, so the stamp has to be set after it. The check is
    // an EXPECT because ASSERT macros need a function that returns void.
    EXPECT_EQ(av_new_packet(p.get(), size), 0);
    std::memset(p->data, fill, size);
    p->pts = pts;
    return p;
}

// Gives each test a freshly initialised queue. TearDown destroys it, so a test may end with
// packets still queued.
class PacketQueueTest : public ::testing::Test {
protected:
    void SetUp() override { PacketQueueInit(&q_); }
    void TearDown() override { PacketQueueDestroy(&q_); }
    PacketQueue q_;
};

TEST_F(PacketQueueTest, GetOnEmptyLeavesRecordUntouched) {
    uint8_t host[8] = {};
    AVPacket* out = av_packet_alloc();
    out->data = host;
    out->size = 8;
    out->pts = 1234;
    out->stream_index = 3;
    // A failed get must not reset the record first: the fields set above have to survive, and no
    // buffer may appear.
    EXPECT_FALSE(PacketQueueGet(&q_, out));
    EXPECT_EQ(out->data, host);
    EXPECT_EQ(out->size, 8);
    EXPECT_EQ(out->pts, 1234);
    EXPECT_EQ(out->stream_index, 3);
    EXPECT_EQ(out->buf, nullptr);
    out->data = nullptr;
    out->size = 0;
    av_packet_free(&out);
}

TEST_F(PacketQueueTest, ByteTotalChargesPayloadPlusNode) {
    PacketPtr a = RefCounted(100, 1), b = RefCounted(200, 2);
    ASSERT_EQ(PacketQueuePut(&q_, a.get()), kOk);
    ASSERT_EQ(PacketQueuePut(&q_, b.get()), kOk);
    EXPECT_EQ(q_.nb_packets, 2);
    // Each packet is charged its payload plus 88 bytes for its node: 100 + 88 + 200 + 88 = 476.
    // Taking the first out gives back 188 and leaves 288.
    EXPECT_EQ(q_.size, 476);

    PacketPtr out(av_packet_alloc());
    ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
    EXPECT_EQ(out->size, 100);
    EXPECT_EQ(q_.nb_packets, 1);
    EXPECT_EQ(q_.size, 288);
    av_packet_unref(out.get());
    ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
    EXPECT_EQ(out->size, 200);
    EXPECT_EQ(out->data[199], 2);
    EXPECT_EQ(q_.nb_packets, 0);
    EXPECT_EQ(q_.size, 0);
    // Both links must be cleared with the last packet; a stale one would lead the next put to a
    // node that is gone.
    EXPECT_EQ(q_.first, nullptr);
    EXPECT_EQ(q_.last, nullptr);
}

// A packet without payload still costs a node, so a run of empty packets does not look free in the
// byte total. Null data with size 0 is accepted like a zero-byte buffer.
TEST_F(PacketQueueTest, EmptyPayloadCountsTheNodeCharge) {
    PacketPtr blank(av_packet_alloc());  // borrowed, no data at all
    PacketPtr empty = RefCounted(0, 0);  // ref-counted, zero bytes
    ASSERT_EQ(PacketQueuePut(&q_, blank.get()), kOk);
    EXPECT_EQ(q_.nb_packets, 1);
    EXPECT_EQ(q_.size, kPacketQueueNodeCharge);
    ASSERT_EQ(PacketQueuePut(&q_, empty.get()), kOk);
    EXPECT_EQ(q_.size, 2 * kPacketQueueNodeCharge);

    PacketPtr out(av_packet_alloc());
    ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
    EXPECT_EQ(out->size, 0);
    EXPECT_EQ(q_.size, kPacketQueueNodeCharge);
}

TEST_F(PacketQueueTest, BorrowedPayloadIsCopied) {
    std::vector<uint8_t> host(64);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> original = host;

    PacketPtr in(av_packet_alloc());
    in->data = host.data();
    in->size = static_cast<int>(host.size());
    in->pts = 42;
    in->flags = AV_PKT_FLAG_KEY;
    ASSERT_EQ(PacketQueuePut(&q_, in.get()), kOk);
    EXPECT_EQ(in->data, nullptr);  // the caller's record is free for reuse
    EXPECT_EQ(in->size, 0);
    // Overwriting the host's buffer between put and get shows whether the queue kept a pointer to
    // it; the later comparison with the original would then fail.
    std::fill(host.begin(), host.end(), 0xEE);

    PacketPtr out(av_packet_alloc());
    ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
    ASSERT_NE(out->buf, nullptr);
    EXPECT_NE(out->data, host.data());
    ASSERT_EQ(out->size, 64);
    EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->size), original);
    EXPECT_EQ(out->pts, 42);
    EXPECT_EQ(out->flags, AV_PKT_FLAG_KEY);
    // Decoders read past the end; the copy must be padded and the pad zeroed.
    EXPECT_GE(out->buf->size, 64 + AV_INPUT_BUFFER_PADDING_SIZE);
    // The first byte after the 64 of payload belongs to the padding.
    EXPECT_EQ(out->data[64], 0);
}

TEST_F(PacketQueueTest, RefCountedPayloadIsMovedNotCopied) {
    PacketPtr in = RefCounted(50, 7, 9);
    const uint8_t* data = in->data;
    ASSERT_EQ(PacketQueuePut(&q_, in.get()), kOk);
    EXPECT_EQ(in->buf, nullptr);
    EXPECT_EQ(in->data, nullptr);
    // The move also resets the other fields of the caller's record, not just its payload.
    EXPECT_EQ(in->pts, AV_NOPTS_VALUE);

    PacketPtr out(av_packet_alloc());
    ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
    EXPECT_EQ(out->data, data);
    // The same address with a count of 1 means the payload was handed through and the queue kept
    // no reference of its own.
    EXPECT_EQ(av_buffer_get_ref_count(out->buf), 1);
    EXPECT_EQ(out->pts, 9);
}

TEST_F(PacketQueueTest, PacketsComeOutInOrder) {
    std::vector<uint8_t> host(300, 0x55);
    for (int i = 0; i < 20; ++i) {
        // Sizes run from 0 to 133, so the first packet is empty and the 300 host bytes suffice for
        // the borrowed ones.
        PacketPtr p = RefCounted(i * 7, static_cast<uint8_t>(i), i);
        if (i % 2) {  // alternate borrowed and ref-counted payloads
            av_packet_unref(p.get());
            p->data = host.data();
            p->size = i * 7;
            p->pts = i;
        }
        int32_t count = 0;
        ASSERT_EQ(PacketQueuePut(&q_, p.get(), &count), kOk);
        // The count handed back already includes the packet just put: the first put reports 1.
        EXPECT_EQ(count, i + 1);
    }
    EXPECT_EQ(q_.nb_packets, 20);
    // The same record is reused without unref between gets: Get must release
    // what it still holds (the leak shows under the sanitizer build).
    PacketPtr out(av_packet_alloc());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
        EXPECT_EQ(out->pts, i);
        EXPECT_EQ(out->size, i * 7);
        // Packet 0 has no first byte to look at. Odd numbers carry the host's 0x55, even ones
        // their own number.
        if (out->size) {
            EXPECT_EQ(out->data[0], i % 2 ? 0x55 : i);
        }
    }
    EXPECT_FALSE(PacketQueueGet(&q_, out.get()));
    EXPECT_EQ(q_.size, 0);
}

TEST_F(PacketQueueTest, FlushEmptiesAndStaysUsable) {
    PacketQueueFlush(&q_);  // flushing an empty queue is harmless
    EXPECT_EQ(q_.nb_packets, 0);
    for (int i = 0; i < 3; ++i) {
        PacketPtr p = RefCounted(10, 0, i);
        ASSERT_EQ(PacketQueuePut(&q_, p.get()), kOk);
    }
    PacketQueueFlush(&q_);
    EXPECT_EQ(q_.nb_packets, 0);
    EXPECT_EQ(q_.size, 0);
    EXPECT_EQ(q_.first, nullptr);
    EXPECT_EQ(q_.last, nullptr);

    PacketPtr p = RefCounted(5, 0, 77);
    ASSERT_EQ(PacketQueuePut(&q_, p.get()), kOk);
    ASSERT_NE(q_.first, nullptr);
    // After a flush the next packet must be both first and last. Had the old last link survived,
    // the packet would be chained to a released node and first would stay null.
    EXPECT_EQ(q_.first, q_.last);
    PacketPtr out(av_packet_alloc());
    ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
    EXPECT_EQ(out->pts, 77);
}

// Uses its own queue instead of the fixture's, because it needs the states before init and after
// destroy.
TEST(PacketQueueLifecycle, DestroyReleasesQueuedPacketsAndRefusesAfterwards) {
    PacketQueue q;
    // Before Init and after Destroy the queue has no lock: nothing may crash.
    PacketPtr p = RefCounted(16, 3, 5);
    EXPECT_EQ(PacketQueuePut(&q, p.get()), VARNEK_ERR_PACKET_NO_MEMORY);
    EXPECT_EQ(p->pts, 5);  // refused packets stay with the caller
    PacketQueueFlush(&q);
    PacketQueueDestroy(&q);

    PacketQueueInit(&q);
    std::vector<uint8_t> host(1000, 1);
    for (int i = 0; i < 10; ++i) {
        // Owned and copied payloads are mixed, so the second init below finds 20 packets of both
        // kinds to release.
        PacketPtr r = RefCounted(1000 + i, 0, i);
        ASSERT_EQ(PacketQueuePut(&q, r.get()), kOk);
        PacketPtr b(av_packet_alloc());
        b->data = host.data();
        b->size = 1000;
        ASSERT_EQ(PacketQueuePut(&q, b.get()), kOk);
    }
    // Init again on a live queue must not leak its packets or its lock.
    PacketQueueInit(&q);
    EXPECT_EQ(q.nb_packets, 0);
    PacketPtr r = RefCounted(100, 0);
    ASSERT_EQ(PacketQueuePut(&q, r.get()), kOk);
    PacketQueueDestroy(&q);  // the sanitizer build reports anything left
    EXPECT_FALSE(q.ready);
    EXPECT_EQ(q.nb_packets, 0);

    PacketPtr out(av_packet_alloc());
    EXPECT_FALSE(PacketQueueGet(&q, out.get()));
    // p still holds its payload from the refusal at the start, so it can be offered again. The
    // second destroy that follows must be harmless too.
    EXPECT_EQ(PacketQueuePut(&q, p.get()), VARNEK_ERR_PACKET_NO_MEMORY);
    PacketQueueDestroy(&q);
}

// The producer's loop has no wait on the consumer, so the queue may grow to any length up to 5000
// packets. Both threads are joined before the final counts are read.
TEST_F(PacketQueueTest, ProducerAndConsumerThreadsKeepOrderAndContent) {
    constexpr int kPackets = 5000;
    std::atomic<bool> abort{false};  // a failing side must not leave the other spinning
    std::thread producer([this, &abort] {
        std::vector<uint8_t> host(512);
        for (int i = 0; i < kPackets; ++i) {
            // Sizes cycle through 0 to 499 and so fit the 512-byte host buffer. The fill is i * 31
            // cut to eight bits, for example 279 becomes 23 for packet 9, so neighbouring packets
            // differ in content.
            const int size = i % 500;
            const uint8_t fill = static_cast<uint8_t>(i * 31);
            PacketPtr p;
            if (i % 3 == 0) {
                std::fill(host.begin(), host.end(), fill);
                p.reset(av_packet_alloc());
                p->data = host.data();
                p->size = size;
                p->pts = i;
            } else {
                p = RefCounted(size, fill, i);
            }
            if (PacketQueuePut(&q_, p.get()) != kOk) {
                ADD_FAILURE() << "put " << i;
                abort = true;
                return;
            }
            // Clearing the buffer right after the put makes a payload that was not copied show up
            // as a wrong fill byte in the consumer.
            if (i % 3 == 0) std::fill(host.begin(), host.end(), 0);  // host reuses it
        }
    });
    std::thread consumer([this, &abort] {
        PacketPtr out(av_packet_alloc());
        int next = 0;
        while (next < kPackets && !abort) {
            // With one consumer, a nonzero count read without the lock
            // promises a packet.
            if (q_.nb_packets.load() == 0) {
                std::this_thread::yield();
                continue;
            }
            // A failed ASSERT returns from this lambda only; the producer still runs to its end
            // and the joins complete.
            ASSERT_TRUE(PacketQueueGet(&q_, out.get()));
            ASSERT_EQ(out->pts, next);
            ASSERT_EQ(out->size, next % 500);
            const uint8_t fill = static_cast<uint8_t>(next * 31);
            for (int k = 0; k < out->size; ++k) ASSERT_EQ(out->data[k], fill) << next;
            av_packet_unref(out.get());
            ++next;
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(q_.nb_packets, 0);
    EXPECT_EQ(q_.size, 0);
}

}  // namespace
}  // namespace varnek
