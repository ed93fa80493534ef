// What the writers' and the pushes' waits of a run wait on. Each waiting
// party (a stream's writer for input, the same writer held by the pacing,
// the pushes of a stream for room) has its own RunSignal, a count of the
// changes it depends on, so that a change wakes only whoever it concerns;
// the marks of the run (stop, failure, the end and done marks) wake every
// one of them. (The encode thread waits in the picture ring, which has its
// own.)
//
// Thread ownership
//   any thread   Notify(), RunMark stores -> after the change is made; atomics, and
//                mutex_ briefly when someone waits
//   any waiter   Seen() before testing its condition, WaitPast() when the condition
//                says wait -> mutex_ only inside WaitPast()
//   changes_ and waiters_ are atomics; mutex_ pairs with cv_ only. It is a leaf
//   lock: nothing else is taken while it is held, so a change may be notified
//   with another lock held.
//
// A waiter tests its condition without mutex_, so the condition may take
// other locks (a queue's, the PCM FIFO's). Whatever is notified after Seen()
// makes WaitPast() return, so no change is lost between the test and the
// wait, provided that every change the condition depends on notifies this
// signal; a waiter that wakes for a change it does not care about tests
// again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varnek {

// Whoever waits for a change: one signal, or every signal of a run.
class Notifier {
public:
    // After the change is made; never blocks for longer than a leaf lock.
    virtual void Notify() = 0;

protected:
    ~Notifier() = default;
};

class RunSignal final : public Notifier {
public:
    RunSignal() = default;
    RunSignal(const RunSignal&) = delete;
    RunSignal& operator=(const RunSignal&) = delete;

    // The count of changes so far, for a later WaitPast().
    uint64_t Seen() const { return changes_.load(); }
    // Blocks until a change after `seen` has been notified.
    void WaitPast(uint64_t seen) {
        waiters_.fetch_add(1);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return changes_.load() != seen; });
        }
        waiters_.fetch_sub(1);
    }
    // Wakes every waiter. With nobody waiting (a busy pipeline) it costs two
    // atomic operations: a waiter counts itself before it tests the count,
    // so either it sees this change or this sees it waiting.
    void Notify() override {
        changes_.fetch_add(1);
        if (waiters_.load() == 0) return;
        // Taken once, so that a waiter between its test and its sleep is
        // asleep before the wakeup.
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<uint64_t> changes_{0};
    std::atomic<int32_t> waiters_{0};
};

// A flag of the run (stop, running, an end or done mark) read without a
// lock like an atomic; every store notifies its target (the run's every
// wait), so whoever waits for it is woken by whoever sets it.
class RunMark {
public:
    explicit RunMark(Notifier& signal, int32_t value = 0) : signal_(signal), value_(value) {}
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
    Notifier& signal_;
    std::atomic<int32_t> value_;
};

}  // namespace varnek
