// SIGINT and SIGTERM, taken by a thread of their own: a handler could not
// call into the library, and a push or a drain that waits must still end
// within a second of Ctrl-C.
#pragma once

#include <pthread.h>

#include <mutex>
#include <thread>

namespace varnek_encode {

class Encoder;

class SignalWatcher {
public:
    // Blocks the signals in the calling thread; construct it before any
    // other thread starts, so that every thread (the library's too)
    // inherits the mask and only the watcher receives them.
    SignalWatcher();
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Main thread: the encoding a signal stops, or null once its handle is
    // about to be closed. Guarded by mutex_, which the watcher holds while
    // it calls apiEncoderStop, so that the handle stays open meanwhile.
    static void SetTarget(Encoder* encoder);

private:
    void Run();

    pthread_t main_{};  // woken from a blocking read (a stalled pipe) once the library is stopped
    pthread_t native_{};
    std::thread thread_;
    static std::mutex mutex_;
    static Encoder* target_;  // guarded by mutex_
};

}  // namespace varnek_encode
