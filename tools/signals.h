// SIGINT and SIGTERM, taken by a thread of their own: a handler could not
// call into the library. The first ends the pushes and wakes a read that
// waits, and the writers drain what they hold, so that both media end
// together; a wind-down still running 5 s later is stopped, and a second
// signal quits at once. A recording also takes SIGTSTP and SIGCONT, as
// pause and resume, instead of being stopped by Ctrl-Z. SIGUSR1 asks for a
// replay save.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace varnek_encode {

class Encoder;

class SignalWatcher {
public:
    // Blocks the signals in the calling thread; construct it before any
    // other thread starts, so that every thread (the library's too)
    // inherits the mask and only the watcher receives them.
    explicit SignalWatcher(bool pause_signals);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Main thread: the encoding a slow wind-down stops, or null once its
    // handle is about to be closed. Guarded by mutex_, which the watcher
    // holds while it calls apiEncoderStop, so that the handle stays open
    // meanwhile.
    static void SetTarget(Encoder* encoder);
    // Any thread: pause or resume the target, if there is one, under the
    // same lock.
    static void TogglePause();
    // Any thread: ask the target for a replay save, under the same lock.
    static void RequestReplay();

private:
    void Run();

    sigset_t set_{};

    pthread_t main_{};  // woken from a blocking read (a stalled pipe) once the library is stopped
    pthread_t native_{};
    std::atomic<bool> quitting_{false};  // the destructor's SIGUSR1 ends the watcher
    std::thread thread_;
    static std::mutex mutex_;
    static Encoder* target_;  // guarded by mutex_
};

}  // namespace varnek_encode
