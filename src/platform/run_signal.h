// The one thing every wait of a run waits on: a count of changes to the
// run's shared state, and the marks whose stores count as changes.
//
// Thread ownership
//   any thread   Notify(), RunMark stores -> after the change is made; mutex_ briefly
//   any waiter   Seen() before testing its condition, WaitPast() when the condition
//                says wait -> mutex_ only inside these calls
//   mutex_ guards changes_. It is a leaf lock: nothing else is taken while it is
//   held, so a change may be notified with another lock held.
//
// A waiter tests its condition without mutex_, so the condition may take
// other locks (a queue's, the PCM FIFO's). Whatever changes after Seen()
// makes WaitPast() return, so no change is lost between the test and the
// wait; a waiter that wakes for a change it does not care about tests again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varnek {

class RunSignal {
public:
    RunSignal() = default;
    RunSignal(const RunSignal&) = delete;
    RunSignal& operator=(const RunSignal&) = delete;

    // The count of changes so far, for a later WaitPast().
    uint64_t Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    // Blocks until a change after `seen` has been notified.
    void WaitPast(uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return changes_ != seen; });
    }
    // Wakes every waiter.
    void Notify() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++changes_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t changes_ = 0;
};

// A flag of the run (stop, running, an end or done mark) read without a
// lock like an atomic; every store is a change, so whoever waits for it is
// woken by whoever sets it.
class RunMark {
public:
    explicit RunMark(RunSignal& signal, int32_t value = 0) : signal_(signal), value_(value) {}
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;

    RunMark& operator=(int32_t value) {
        value_.store(value);
        signal_.Notify();
        return *this;
    }
    operator int32_t() const { return value_.load(); }
    int32_t load() const { return value_.load(); }

private:
    RunSignal& signal_;
    std::atomic<int32_t> value_;
};

}  // namespace varnek
