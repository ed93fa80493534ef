/*
 * Syncs a file descriptor in the background. Request() raises a flag under the mutex and wakes
 * Run(), which syncs with the mutex released, so callers do not wait for the disk. Stop() ends and
 * joins that thread, then syncs once more itself.
 */
#include "output/periodic_sync.h"

#include <errno.h>

#include <system_error>

namespace varnek {

PeriodicSync::PeriodicSync(int fd, SyncFn sync) : fd_(fd), sync_(sync) {
    if (fd_ < 0) return;
    try {
        thread_ = std::thread(&PeriodicSync::Run, this);
    } catch (const std::system_error&) {
        // Without the thread each request syncs on the caller's thread.
    }
}

PeriodicSync::~PeriodicSync() {
    Stop();
    if (fd_ >= 0) close(fd_);
}

int PeriodicSync::SyncOnce() {
    const int r = sync_(fd_) == 0 ? 0 : errno;
    // A later success does not clear this, so Stop() still reports an earlier failure.
    if (r != 0) last_error_ = r;
    completed_.fetch_add(1);
    return r;
}

void PeriodicSync::Request() {
    if (fd_ < 0) return;
    if (!thread_.joinable()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) SyncOnce();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    wake_.notify_one();
}

void PeriodicSync::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_) return;
        // Cleared before the sync: three requests during it set the flag again and cost one more
        // pass, not three.
        requested_ = false;
        lock.unlock();
        SyncOnce();
        lock.lock();
    }
}

int PeriodicSync::Stop() {
    if (stopped_) return last_error_;
    stopped_ = true;
    if (fd_ < 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    SyncOnce();
    return last_error_;
}

}  // namespace varnek
