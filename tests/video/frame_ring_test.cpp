/*
 * Tests a ring of equal-sized frames: which sizes creation accepts, the order in which frames come
 * out, how slots and their buffers are reused, and one producer thread running against one
 * consumer. Put and Get return 1 on success and 0 when the ring is full or empty. Some tests
 * follow head and next directly, so they depend on the slots forming a closed circle with head at
 * the oldest frame.
 */
#include "video/frame_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace varnek {
namespace {

struct RingDeleter {
    void operator()(FrameRing* r) const { FrameRingFree(r); }
};
using RingPtr = std::unique_ptr<FrameRing, RingDeleter>;

constexpr int32_t kSlot = 24;
using Frame = std::array<uint8_t, kSlot>;

// Neighbouring bytes differ, so a shifted or partly copied frame does not compare equal to the
// expected one.
Frame MakeFrame(uint8_t tag) {
    Frame f;
    for (int i = 0; i < kSlot; ++i) f[i] = static_cast<uint8_t>(tag + i);
    return f;
}

TEST(FrameRing, RefusesUnusableSizes) {
    // The limit applies to the product: 65536 x 32767 = 2147418112 still fits in int32_t, while
    // one more slot makes 2^31 and is refused.
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        int32_t size, count;
    } refused[] = {
        {0, 750},       {24, 0}, {24, -1}, {-24, 750}, {-24, -1},  // positive product of two negatives
        {8294424, 750},                                            // a full-HD ring of thirty seconds: 6.2 GB
        {65536, 32768},                                            // exactly 2^31
        {kMax, 2},
    };
    for (const auto& c : refused) EXPECT_EQ(FrameRingCreate(c.size, c.count), nullptr) << c.size << " x " << c.count;

    // The largest total still fits; buffers come later, so this costs nothing.
    RingPtr big(FrameRingCreate(kMax, 1));
    ASSERT_NE(big, nullptr);
    RingPtr edge(FrameRingCreate(65536, 32767));
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(FrameRingBufferedSlots(edge.get()), 0);
}

TEST(FrameRing, RingOfThreeKeepsOrderAndReusesTheSlotJustRead) {
    RingPtr ring(FrameRingCreate(kSlot, 3));
    ASSERT_NE(ring, nullptr);
    Frame out = MakeFrame(200);
    const Frame untouched = out;
    EXPECT_EQ(FrameRingGet(ring.get(), out.data()), 0);
    EXPECT_EQ(out, untouched);

    std::vector<int32_t> counts;
    for (uint8_t tag : {1, 2, 3}) {
        EXPECT_EQ(FrameRingPut(ring.get(), MakeFrame(tag).data()), 1);
        counts.push_back(FrameRingCount(ring.get()));
    }
    // A full ring refuses the new frame instead of overwriting the oldest. The count stays at 3,
    // and frame 99 must not turn up in the reads below.
    EXPECT_EQ(FrameRingPut(ring.get(), MakeFrame(99).data()), 0);
    counts.push_back(FrameRingCount(ring.get()));

    const FrameRingSlot* first_slot = ring->head;
    ASSERT_EQ(FrameRingGet(ring.get(), out.data()), 1);
    EXPECT_EQ(out, MakeFrame(1));
    counts.push_back(FrameRingCount(ring.get()));
    EXPECT_EQ(first_slot->next, ring->head);  // the freed slot is the one before the oldest

    EXPECT_EQ(FrameRingPut(ring.get(), MakeFrame(4).data()), 1);
    counts.push_back(FrameRingCount(ring.get()));
    EXPECT_EQ(std::memcmp(first_slot->buffer, MakeFrame(4).data(), kSlot), 0);

    for (uint8_t tag : {2, 3, 4}) {
        ASSERT_EQ(FrameRingGet(ring.get(), out.data()), 1);
        EXPECT_EQ(out, MakeFrame(tag));
        counts.push_back(FrameRingCount(ring.get()));
    }
    out = untouched;
    EXPECT_EQ(FrameRingGet(ring.get(), out.data()), 0);
    EXPECT_EQ(out, untouched);
    // Three puts give 1, 2, 3 and the refused put leaves 3. One get and one put give 2 and 3, then
    // the last three gets run down to 0.
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 3, 2, 3, 2, 1, 0}));
    const FrameRingSlot* around = ring->head;
    for (int32_t i = 0; i < ring->slot_count; ++i) around = around->next;
    EXPECT_EQ(around, ring->head);  // still one closed circle
}

// With a single slot, head and the next slot to write are the same whether the ring is empty or
// full, so position alone cannot tell the two states apart.
TEST(FrameRing, RingOfOne) {
    RingPtr ring(FrameRingCreate(kSlot, 1));
    ASSERT_NE(ring, nullptr);
    Frame out{};
    EXPECT_EQ(FrameRingPut(ring.get(), MakeFrame(1).data()), 1);
    EXPECT_EQ(FrameRingPut(ring.get(), MakeFrame(2).data()), 0);
    EXPECT_EQ(FrameRingGet(ring.get(), out.data()), 1);
    EXPECT_EQ(out, MakeFrame(1));
    EXPECT_EQ(FrameRingPut(ring.get(), MakeFrame(3).data()), 1);
    EXPECT_EQ(FrameRingGet(ring.get(), out.data()), 1);
    EXPECT_EQ(out, MakeFrame(3));
    EXPECT_EQ(FrameRingCount(ring.get()), 0);
    EXPECT_EQ(FrameRingBufferedSlots(ring.get()), 1);
}

TEST(FrameRing, EverySlotGetsItsBufferAfterOneRound) {
    constexpr int32_t kSlots = 5;
    RingPtr ring(FrameRingCreate(kSlot, kSlots));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(FrameRingBufferedSlots(ring.get()), 0);
    Frame out{};
    // One put and one get per pass move head on by one slot, so pass i touches a slot not used
    // before and the number of buffered slots grows to i.
    for (int i = 1; i <= kSlots; ++i) {
        ASSERT_EQ(FrameRingPut(ring.get(), MakeFrame(i).data()), 1);
        ASSERT_EQ(FrameRingGet(ring.get(), out.data()), 1);
        EXPECT_EQ(out, MakeFrame(i));
        EXPECT_EQ(FrameRingBufferedSlots(ring.get()), i);
    }
    // Later rounds reuse the buffers.
    const uint8_t* reused = ring->head->buffer;
    // After five passes head is back at the first slot and the ring is empty, so this put lands in
    // the slot at head and must keep its buffer.
    ASSERT_EQ(FrameRingPut(ring.get(), MakeFrame(9).data()), 1);
    EXPECT_EQ(ring->head->buffer, reused);
}

TEST(FrameRing, NullRingIsHarmless) {
    Frame f{};
    EXPECT_EQ(FrameRingCount(nullptr), 0);
    EXPECT_EQ(FrameRingPut(nullptr, f.data()), 0);
    EXPECT_EQ(FrameRingGet(nullptr, f.data()), 0);
    EXPECT_EQ(FrameRingFree(nullptr), 1);
}

TEST(FrameRing, ProducerAndConsumerThreadsKeepOrderAndContent) {
    constexpr int kFrames = 20000;
    constexpr int32_t kSize = 256;
    RingPtr ring(FrameRingCreate(kSize, 7));
    ASSERT_NE(ring, nullptr);
    // Also set when the consumer gives up on a bad frame. The producer checks it in both loops, as
    // it would otherwise spin on a full ring and the join would never return.
    std::atomic<bool> consumer_done{false};

    std::thread producer([&] {
        std::vector<uint8_t> frame(kSize);
        for (int i = 0; i < kFrames && !consumer_done; ++i) {
            for (int k = 0; k < kSize; ++k) frame[k] = static_cast<uint8_t>(i * 7 + k);
            // The byte pattern repeats every 256 frames, so the index in the first bytes is what
            // tells such frames apart.
            std::memcpy(frame.data(), &i, sizeof i);
            while (!FrameRingPut(ring.get(), frame.data())) {
                if (consumer_done) return;
                std::this_thread::yield();
            }
            // Wiping the source right after the put exposes a ring that keeps the pointer instead
            // of copying the bytes.
            std::fill(frame.begin(), frame.end(), 0);
        }
    });
    std::thread consumer([&] {
        std::vector<uint8_t> frame(kSize);
        for (int i = 0; i < kFrames;) {
            if (!FrameRingGet(ring.get(), frame.data())) {
                std::this_thread::yield();
                continue;
            }
            // The producer may be adding frames at this moment, so the count can only be checked
            // against its range, 0 to 7.
            const int32_t n = FrameRingCount(ring.get());
            int got;
            std::memcpy(&got, frame.data(), sizeof got);
            bool ok = got == i && n >= 0 && n <= 7;
            for (int k = sizeof got; ok && k < kSize; ++k) ok = frame[k] == static_cast<uint8_t>(i * 7 + k);
            if (!ok) {
                ADD_FAILURE() << "frame " << i << " read as " << got << ", count " << n;
                break;
            }
            ++i;
        }
        consumer_done = true;
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(FrameRingCount(ring.get()), 0);
}

}  // namespace
}  // namespace varnek
