#include "video/picture_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace varnek {
namespace {

using Taken = PictureRing::Taken;

constexpr int32_t kSlot = 24;

std::vector<uint8_t> Pattern(int32_t size, uint32_t tag) {
    std::vector<uint8_t> p(size);
    for (int32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(tag * 7 + i);
    std::memcpy(p.data(), &tag, std::min<size_t>(sizeof tag, p.size()));
    return p;
}

bool StoreTag(PictureRing& ring, uint32_t tag, int32_t repeats = 1, int32_t* count = nullptr) {
    PictureRing::Store s = ring.Reserve();
    if (!s) return false;
    const auto p = Pattern(ring.slot_size(), tag);
    return s.Write(0, p.data(), p.size()) && s.Publish(repeats, count);
}

// The tag the picture carries, or -1 when its bytes are not that tag's.
int64_t TagOf(const PictureRing::Picture& pic, int32_t size) {
    uint32_t tag = 0;
    std::memcpy(&tag, pic.data(), std::min<size_t>(sizeof tag, size));
    return std::memcmp(pic.data(), Pattern(size, tag).data(), size) == 0 ? tag : -1;
}

PictureRing::Options Kept(int32_t buffers) {
    PictureRing::Options o;
    o.kept_buffers = buffers;
    return o;
}

// A clock the test moves by hand.
struct FakeClock {
    std::atomic<int64_t> ms{0};
    PictureRing::Options Options(int32_t kept, int64_t idle) {
        PictureRing::Options o;
        o.kept_buffers = kept;
        o.idle_ms = idle;
        o.now_ms = [this] { return ms.load(); };
        return o;
    }
};

TEST(PictureRing, RefusesUnusableSizes) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        int32_t size, count;
    } refused[] = {
        {0, 750}, {24, 0}, {24, -1}, {-24, 750},
        {-24, -1},        // positive product of two negatives
        {8294424, 750},   // a full-HD ring of thirty seconds: 6.2 GB
        {65536, 32768},   // exactly 2^31
        {kMax, 2},
    };
    for (const auto& c : refused)
        EXPECT_EQ(PictureRing::Create(c.size, c.count), nullptr) << c.size << " x " << c.count;

    // The largest totals still fit; buffers come with the pictures, so these
    // cost nothing.
    auto big = PictureRing::Create(kMax, 1);
    ASSERT_NE(big, nullptr);
    auto edge = PictureRing::Create(65536, 32767);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->BufferCount(), 0);
    // Kept buffers exist from the start, whether picture-sized or small.
    for (int32_t size : {kSlot, 1920 * 1080 * 4 + 24}) {
        auto warm = PictureRing::Create(size, 258, Kept(2));
        ASSERT_NE(warm, nullptr);
        EXPECT_EQ(warm->BufferCount(), 2) << size;
    }
}

// Order, capacity, the full-ring drop and buffer reuse, for rings of three
// and of one slot.
TEST(PictureRing, KeepsOrderDropsWhenFullAndReusesTheBufferJustFreed) {
    for (int32_t slots : {3, 1}) {
        SCOPED_TRACE(slots);
        auto ring = PictureRing::Create(kSlot, slots);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->Count(), 0);
        std::vector<int32_t> counts;
        uint32_t next = 1;
        for (int32_t i = 0; i < slots; ++i) {
            int32_t published = -1;  // the count Publish saw, for the statistics' peak
            ASSERT_TRUE(StoreTag(*ring, next++, i + 1, &published));
            EXPECT_EQ(published, ring->Count());
            counts.push_back(ring->Count());
        }
        // Full: refused before any buffer is made.
        EXPECT_FALSE(ring->Reserve());
        EXPECT_FALSE(StoreTag(*ring, 99));
        EXPECT_EQ(ring->BufferCount(), slots);
        counts.push_back(ring->Count());

        PictureRing::Picture pic;
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        EXPECT_EQ(TagOf(pic, kSlot), 1);
        EXPECT_EQ(pic.repeats(), 1);
        counts.push_back(ring->Count());
        // A taken picture no longer counts against the capacity.
        PictureRing::Store refill = ring->Reserve();
        ASSERT_TRUE(refill);
        EXPECT_FALSE(ring->Reserve());  // the one being filled takes the last place
        refill = PictureRing::Store();  // dropped unpublished: nothing stored
        EXPECT_EQ(ring->Count(), slots - 1);

        const uint8_t* freed = pic.data();
        pic.Release();
        ASSERT_TRUE(StoreTag(*ring, next++, 5));
        counts.push_back(ring->Count());
        EXPECT_EQ(ring->BufferCount(), slots + 1);  // the dropped store's buffer is a spare now

        std::vector<uint32_t> tags;
        const uint8_t* last = nullptr;
        std::vector<int32_t> repeats;
        while (ring->Count() > 0) {
            ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
            tags.push_back(static_cast<uint32_t>(TagOf(pic, kSlot)));
            repeats.push_back(pic.repeats());
            last = pic.data();
            counts.push_back(ring->Count());
        }
        // The newest picture went into the buffer freed last.
        EXPECT_EQ(last, freed);
        std::vector<uint32_t> want_tags;
        std::vector<int32_t> want_repeats;
        for (uint32_t t = 2; t < next; ++t) {
            want_tags.push_back(t);
            want_repeats.push_back(t < next - 1 ? static_cast<int32_t>(t) : 5);
        }
        EXPECT_EQ(tags, want_tags);
        EXPECT_EQ(repeats, want_repeats);
        if (slots == 3) {
            EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 3, 2, 3, 2, 1, 0}));
        }
    }
}

// Pictures converted on the way in fill only the front of a slot: the rest
// of a buffer must not be brought into memory when the buffer is made.
TEST(PictureRing, BuffersHoldOnlyTheirTouchedFrontInMemory) {
    constexpr int32_t kBig = 1 << 20;  // mapped, and below a huge page
    const int64_t page = sysconf(_SC_PAGESIZE);
    const struct {
        int64_t touched, resident_pages;
    } cases[] = {{0, kBig / page}, {256 * 1024 + 1, 256 * 1024 / page + 1}, {2 * kBig, kBig / page}};
    for (const auto& c : cases) {
        PictureRing::Options options;
        options.kept_buffers = 1;
        options.touched_bytes = c.touched;
        auto ring = PictureRing::Create(kBig, 2, options);
        ASSERT_NE(ring, nullptr);
        PictureRing::Store s = ring->Reserve();
        uint8_t* data = s.Area(0, kBig, 0);
        ASSERT_NE(data, nullptr);
        std::vector<unsigned char> resident(kBig / page);
        ASSERT_EQ(mincore(data, kBig, resident.data()), 0);
        int64_t n = 0;
        for (unsigned char r : resident) n += r & 1;
        EXPECT_EQ(n, c.resident_pages) << c.touched;
    }
}

TEST(PictureRing, WriteStaysInsideTheSlotAndIsCounted) {
    auto ring = PictureRing::Create(kSlot, 2);
    ASSERT_NE(ring, nullptr);
    PictureRing::Store s = ring->Reserve();
    ASSERT_TRUE(s);
    const auto p = Pattern(kSlot + 1, 3);
    const struct {
        int64_t offset, n;
        bool ok;
    } cases[] = {
        {0, kSlot, true}, {kSlot - 4, 4, true}, {kSlot, 0, true},
        {0, kSlot + 1, false}, {kSlot - 3, 4, false}, {-1, 1, false}, {4, -1, false},
        {std::numeric_limits<int64_t>::max(), 1, false},
    };
    int64_t copied = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(s.Write(c.offset, p.data(), c.n), c.ok) << c.offset << " + " << c.n;
        // A conversion's area: the same bounds, counted as what it reads.
        EXPECT_EQ(s.Area(c.offset, c.n, 1000) != nullptr, c.ok) << c.offset << " + " << c.n;
        if (c.ok) copied += c.n + 1000;
    }
    EXPECT_EQ(ring->CopiedBytes(), copied);
    EXPECT_FALSE(PictureRing::Store().Write(0, p.data(), 1));
    EXPECT_EQ(PictureRing::Store().Area(0, 1, 1), nullptr);
    EXPECT_FALSE(PictureRing::Store().Publish(1));
}

// One host thread storing, one encode thread taking: every picture arrives
// once, in order, with its bytes and its repeat count, and no store lands in
// a buffer the consumer still reads.
TEST(PictureRing, ProducerAndConsumerThreadsLoseReorderAndTearNothing) {
    const struct {
        int32_t slot_size, slots;
        uint32_t pictures;
        int32_t ready_spares;
    } cases[] = {
        {256, 7, 20000, 0},
        {256, 7, 20000, 1},           // with the maker thread mapping beside them
        {192 * 1024, 3, 400, 0},      // picture-sized buffers are mapped, not allocated
        {192 * 1024, 3, 400, 2},
        {(2 << 20) + 24, 3, 60, 1},   // a picture of several megabytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot_size);
        SCOPED_TRACE(c.ready_spares);
        PictureRing::Options options = Kept(2);
        options.ready_spares = c.ready_spares;
        auto ring = PictureRing::Create(c.slot_size, c.slots, options);
        ASSERT_NE(ring, nullptr);
        std::atomic<bool> consumer_failed{false};
        std::thread producer([&] {
            for (uint32_t i = 0; i < c.pictures && !consumer_failed; ++i) {
                const auto p = Pattern(c.slot_size, i);
                for (;;) {
                    PictureRing::Store s = ring->Reserve();
                    if (s) {
                        s.Write(0, p.data(), p.size());
                        s.Publish(static_cast<int32_t>(i % 3 + 1));
                        break;
                    }
                    if (consumer_failed) return;
                    std::this_thread::yield();
                }
            }
            ring->MarkEnd();
        });
        uint32_t got = 0;
        PictureRing::Picture pic;
        while (ring->Take(&pic) == Taken::kPicture) {
            const int64_t tag = TagOf(pic, c.slot_size);
            const int32_t n = ring->Count();
            std::this_thread::yield();  // let the producer run while the slot is held
            const bool ok = tag == got && pic.repeats() == static_cast<int32_t>(got % 3 + 1) &&
                            TagOf(pic, c.slot_size) == tag && n >= 0 && n <= c.slots;
            if (!ok) {
                ADD_FAILURE() << "picture " << got << " read as " << tag << ", count " << n;
                consumer_failed = true;
                break;
            }
            ++got;
        }
        producer.join();
        EXPECT_EQ(got, c.pictures);
        EXPECT_EQ(ring->Count(), 0);
        EXPECT_EQ(ring->CopiedBytes(), int64_t{c.slot_size} * c.pictures);
        // One consumer holds one picture: at most a ring's worth plus it.
        EXPECT_LE(ring->BufferCount(), c.slots + 1);
    }
}

// A 150-picture burst, then an encoder that keeps up: the burst's buffers
// stay while they may be needed again and go once idle for idle_ms.
TEST(PictureRing, BuffersBeyondRecentUseGoBackAfterTheIdleTime) {
    FakeClock clock;
    auto ring = PictureRing::Create(192 * 1024, 258, clock.Options(2, 3000));
    ASSERT_NE(ring, nullptr);
    // Warm buffers are used first, most recently freed first.
    std::set<const uint8_t*> steady;
    PictureRing::Picture pic;
    for (uint32_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(StoreTag(*ring, i));
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        steady.insert(pic.data());
        pic.Release();
        clock.ms += 33;
    }
    EXPECT_EQ(steady.size(), 1u);
    EXPECT_EQ(ring->BufferCount(), 2);

    for (uint32_t i = 0; i < 150; ++i) ASSERT_TRUE(StoreTag(*ring, i));
    EXPECT_EQ(ring->BufferCount(), 150);
    const int64_t first_free = clock.ms;
    while (ring->Take(&pic) == Taken::kPicture && ring->Count() > 0) clock.ms += 3;
    pic.Release();
    const int64_t last_free = clock.ms;
    EXPECT_EQ(ring->BufferCount(), 150);

    // Real-time pictures again: one buffer in turn, the rest idle.
    steady.clear();
    int32_t before_due = 0;
    for (uint32_t i = 0; clock.ms < last_free + 3100; ++i) {
        ASSERT_TRUE(StoreTag(*ring, i));
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        steady.insert(pic.data());
        pic.Release();
        if (clock.ms < first_free + 3000) before_due = ring->BufferCount();
        clock.ms += 33;
    }
    EXPECT_EQ(steady.size(), 1u);
    EXPECT_EQ(before_due, 150);
    EXPECT_EQ(ring->BufferCount(), 2);
    EXPECT_EQ(ring->TrimIdleBuffers(), 0);  // never below the kept buffers
}

// Waits, at most a few seconds, until done() holds; false if it never did.
template <typename Done>
bool Eventually(Done done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(250));
    return done();
}

// A ring that grows while the encoder is held: with a ready spare the maker
// thread maps every new buffer, so the host's push never does, however far
// the ring grows; once the burst has drained and gone idle, the ready spare
// stays and the ring does not map again for the next pictures.
TEST(PictureRing, MakerMapsTheBuffersOfAGrowingRingOffTheProducer) {
    FakeClock clock;
    PictureRing::Options options = clock.Options(0, 3000);
    options.ready_spares = 1;
    constexpr int32_t kSlots = 40;
    auto ring = PictureRing::Create(192 * 1024, kSlots, options);
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(Eventually([&] { return ring->BufferCount() == 1; }));
    for (uint32_t i = 0; i < kSlots; ++i) {
        ASSERT_TRUE(StoreTag(*ring, i));
        // A host at real time leaves the maker a frame's time.
        ASSERT_TRUE(Eventually([&] { return ring->BufferCount() == static_cast<int32_t>(i) + 2; })) << i;
    }
    EXPECT_FALSE(ring->Reserve());  // full
    EXPECT_EQ(ring->ProducerMadeCount(), 0);
    // The ring's pictures and the one being converted: never more.
    EXPECT_EQ(ring->BufferCount(), kSlots + 1);

    PictureRing::Picture pic;
    for (uint32_t i = 0; i < kSlots; ++i) {
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        EXPECT_EQ(TagOf(pic, pic ? ring->slot_size() : 0), i);
    }
    pic.Release();
    clock.ms += 3000;
    ring->TrimIdleBuffers();
    EXPECT_EQ(ring->BufferCount(), 1);  // the ready spare stays

    // An encoder that keeps up again: host and consumer overlap at most one
    // picture, so the ring holds two buffers at most, one when the maker
    // comes late enough to find the last picture's buffer back already.
    int32_t most = 0;
    for (uint32_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(StoreTag(*ring, i));
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        pic.Release();
        most = std::max(most, ring->BufferCount());
        clock.ms += 33;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a late maker
    EXPECT_LE(std::max(most, ring->BufferCount()), 2);
    EXPECT_GE(ring->BufferCount(), 1);
    EXPECT_EQ(ring->ProducerMadeCount(), 0);
}

// Once the host has marked its end, a buffer the encoder frees goes back to
// the system at once (down to the kept ones), not at the close: by the
// maker when there is one, else by the consumer. The maker makes no more,
// and a picture stored after the mark still gets a buffer.
TEST(PictureRing, AfterTheEndMarkEachFreedBufferGoesBackAtOnce) {
    for (int32_t ready_spares : {0, 1}) {
        SCOPED_TRACE(ready_spares);
        FakeClock clock;  // never moved: no buffer is ever idle long enough
        PictureRing::Options options = clock.Options(2, 3000);
        options.ready_spares = ready_spares;
        auto ring = PictureRing::Create(192 * 1024, 40, options);
        ASSERT_NE(ring, nullptr);
        for (uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(StoreTag(*ring, i));
        const int32_t made = 30 + ready_spares;
        ASSERT_TRUE(Eventually([&] { return ring->BufferCount() == made; }));
        ring->MarkEnd();
        PictureRing::Picture pic;
        for (uint32_t i = 0; i < 30; ++i) {
            ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
            EXPECT_EQ(TagOf(pic, ring->slot_size()), i);
            pic.Release();
            // The pictures still stored, and the kept buffers under them.
            const int32_t left = std::max(2, int32_t(29 - i));
            EXPECT_TRUE(Eventually([&] { return ring->BufferCount() == left; })) << i;
        }
        EXPECT_EQ(ring->Take(&pic), Taken::kEnd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a maker that would make one
        EXPECT_EQ(ring->BufferCount(), 2);
        ASSERT_TRUE(StoreTag(*ring, 99));
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        EXPECT_EQ(TagOf(pic, ring->slot_size()), 99);
    }
}

// An encode thread waiting on an empty ring releases idle buffers without a
// store to wake it, and a store, the end mark and stop each wake it.
TEST(PictureRing, WaitingConsumerTrimsAndIsWokenByStoreEndAndStop) {
    enum class Wake { kStore, kEnd, kStop };
    const struct {
        Wake wake;
        Taken taken;
    } cases[] = {{Wake::kStore, Taken::kPicture}, {Wake::kEnd, Taken::kEnd}, {Wake::kStop, Taken::kStopped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.wake));
        // The consumer reads the clock under the ring's lock just before it
        // waits; a call from its thread means any later change of the ring
        // reaches it inside the wait.
        std::atomic<std::thread::id> consumer_id{};
        std::atomic<int> consumer_reads{0};
        std::atomic<int64_t> now{0};
        PictureRing::Options o;
        o.kept_buffers = 0;
        o.idle_ms = 3'600'000;
        o.now_ms = [&] {
            if (std::this_thread::get_id() == consumer_id.load()) ++consumer_reads;
            return now.load();
        };
        auto ring = PictureRing::Create(kSlot, 4, o);
        ASSERT_NE(ring, nullptr);
        // Two spares: one falls due at once, one only after an hour.
        ASSERT_TRUE(StoreTag(*ring, 1));
        ASSERT_TRUE(StoreTag(*ring, 2));
        PictureRing::Picture first, second;
        ASSERT_EQ(ring->Take(&first), Taken::kPicture);
        ASSERT_EQ(ring->Take(&second), Taken::kPicture);
        first.Release();
        now = o.idle_ms / 2;
        second.Release();
        now = o.idle_ms;
        ASSERT_EQ(ring->BufferCount(), 2);

        Taken taken = Taken::kPicture;
        int64_t tag = -1;
        std::thread consumer([&] {
            consumer_id = std::this_thread::get_id();
            PictureRing::Picture pic;
            taken = ring->Take(&pic);
            if (pic) tag = TagOf(pic, kSlot);
        });
        // Trimming the due spare and reading the clock for the next wait.
        while (consumer_reads.load() < 3) std::this_thread::yield();
        EXPECT_EQ(ring->BufferCount(), 1);
        switch (c.wake) {
            case Wake::kStore: ASSERT_TRUE(StoreTag(*ring, 7)); break;
            case Wake::kEnd: ring->MarkEnd(); break;
            case Wake::kStop: ring->Stop(); break;
        }
        consumer.join();
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(tag, c.wake == Wake::kStore ? 7 : -1);
    }
}

// The end comes after every picture stored before it; stop abandons them.
TEST(PictureRing, EndDrainsStoredPicturesAndStopAbandonsThem) {
    auto ring = PictureRing::Create(kSlot, 8);
    ASSERT_NE(ring, nullptr);
    for (uint32_t t : {1, 2, 3}) ASSERT_TRUE(StoreTag(*ring, t));
    ring->MarkEnd();
    PictureRing::Picture pic;
    for (uint32_t t : {1, 2}) {
        ASSERT_EQ(ring->Take(&pic), Taken::kPicture);
        EXPECT_EQ(TagOf(pic, kSlot), t);
    }
    EXPECT_EQ(ring->Take(&pic), Taken::kPicture);
    EXPECT_EQ(ring->Take(&pic), Taken::kEnd);
    EXPECT_FALSE(pic);
    EXPECT_EQ(ring->Take(&pic), Taken::kEnd);

    auto stopped = PictureRing::Create(kSlot, 8);
    ASSERT_NE(stopped, nullptr);
    ASSERT_TRUE(StoreTag(*stopped, 1));
    PictureRing::Store pending = stopped->Reserve();
    ASSERT_TRUE(pending);
    stopped->Stop();
    EXPECT_FALSE(stopped->Reserve());
    EXPECT_EQ(stopped->Take(&pic), Taken::kStopped);
    // A store reserved before the stop still lands; nobody takes it, and the
    // ring frees it with the rest.
    EXPECT_TRUE(pending.Publish(1));
    EXPECT_EQ(stopped->Count(), 2);
}

}  // namespace
}  // namespace varnek
