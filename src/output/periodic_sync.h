// Pushes the output file's data to the disk (fdatasync) on a thread of its
// own, so that a slow disk never holds the writers or the mux lock.
//
// Thread ownership
//   writer threads  Request()  -> takes mutex_ briefly, never waits for the disk
//   sync thread     sync_(fd_) -> alone on fd_
//   closing thread  Stop()     -> joins the sync thread after one last sync
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace varnek {

class PeriodicSync {
public:
    using SyncFn = int (*)(int fd);

    // fd is owned and closed at the end; -1 makes every call a no-op.
    explicit PeriodicSync(int fd, SyncFn sync = ::fdatasync);
    ~PeriodicSync();
    PeriodicSync(const PeriodicSync&) = delete;
    PeriodicSync& operator=(const PeriodicSync&) = delete;

    // Any thread. Requests that arrive while a sync runs are served by one
    // more sync after it, not one each.
    void Request();
    // Closing thread: a last sync of everything written so far, then the
    // thread ends. 0, or the errno of the last sync that failed. Idempotent.
    int Stop();

    // Syncs done (for tests and figures).
    int64_t completed() const { return completed_.load(); }

private:
    void Run();
    int SyncOnce();

    int fd_;
    SyncFn sync_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;  // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    bool stopped_ = false;    // closing thread only
    int last_error_ = 0;      // sync thread; read by Stop() after the join
    std::atomic<int64_t> completed_{0};
    std::thread thread_;  // not started when the system refuses: Request() then syncs in place
};

}  // namespace varnek
