#include "api/handle_registry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>

namespace varnek {

namespace {

// Uses in flight in the low bits; the top bit once close has begun.
constexpr uint32_t kClosing = 0x80000000u;

// A line of its own: two instances' calls do not bounce one cache line.
struct alignas(64) Entry {
    std::atomic<uint32_t> uses{0};
};

// Instances of one process rarely share a shard, so two hosts' push threads
// do not meet on one lock.
struct alignas(64) Shard {
    std::mutex mutex;
    std::condition_variable drained;
    std::unordered_map<const void*, Entry> live;  // nodes never move
};

constexpr size_t kShards = 16;

Shard& ShardOf(const void* handle) {
    // Leaked: a host thread may still call in while the process exits.
    static Shard* const shards = new Shard[kShards];
    // Instances are large allocations: the low bits carry nothing.
    const auto bits = reinterpret_cast<uintptr_t>(handle);
    return shards[((bits >> 6) ^ (bits >> 12)) % kShards];
}

}  // namespace

HandleUse::HandleUse(VarnekHandle handle) : handle_(handle) {
    if (!handle) return;
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.live.find(handle);
    if (it == shard.live.end()) return;
    // Under the lock: BeginClose sets the flag under it too, so a use is
    // either counted before close waits or refused.
    if (it->second.uses.load(std::memory_order_relaxed) & kClosing) return;
    it->second.uses.fetch_add(1, std::memory_order_relaxed);
    entry_ = &it->second;
}

HandleUse::~HandleUse() {
    if (!entry_) return;
    auto* entry = static_cast<Entry*>(entry_);
    // After the decrement the entry may be gone: only the shard (which lives
    // for the process) is touched again.
    const uint32_t before = entry->uses.fetch_sub(1, std::memory_order_acq_rel);
    if (before == (kClosing | 1u)) {
        Shard& shard = ShardOf(handle_);
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.drained.notify_all();
    }
}

bool RegisterHandle(VarnekHandle handle) {
    Shard& shard = ShardOf(handle);
    try {
        std::lock_guard<std::mutex> lock(shard.mutex);
        return shard.live.try_emplace(handle).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool BeginClose(VarnekHandle handle) {
    if (!handle) return false;
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.live.find(handle);
    if (it == shard.live.end()) return false;
    const uint32_t before = it->second.uses.fetch_or(kClosing, std::memory_order_acq_rel);
    return (before & kClosing) == 0;
}

void EndUsesAndForget(VarnekHandle handle) {
    Shard& shard = ShardOf(handle);
    std::unique_lock<std::mutex> lock(shard.mutex);
    auto it = shard.live.find(handle);
    if (it == shard.live.end()) return;
    Entry& entry = it->second;
    shard.drained.wait(lock, [&] { return entry.uses.load(std::memory_order_acquire) == kClosing; });
    shard.live.erase(it);
}

}  // namespace varnek
