#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "encoder.h"

namespace varnek_encode {

std::mutex SignalWatcher::mutex_;
Encoder* SignalWatcher::target_ = nullptr;

namespace {

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // the watcher's own end
    return set;
}

// SIGUSR2 only interrupts a system call of the main thread (EINTR, no
// restart); the reads then see the interrupt count through FFmpeg's
// interrupt callback.
void Wake(int) {}

}  // namespace

SignalWatcher::SignalWatcher() {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction wake = {};
    wake.sa_handler = Wake;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR2, &wake, nullptr);
    main_ = pthread_self();
    thread_ = std::thread([this] { Run(); });
    native_ = thread_.native_handle();
}

SignalWatcher::~SignalWatcher() {
    pthread_kill(native_, SIGUSR1);
    thread_.join();
}

void SignalWatcher::SetTarget(Encoder* encoder) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = encoder;
}

void SignalWatcher::Run() {
    const sigset_t set = WatchedSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) return;
        if (g_interrupts.fetch_add(1) > 0) {
            // The user insists: whatever still runs is not waited for.
            static const char kText[] = "\nvarnek-encode: second interrupt, quitting at once; the file may be cut short\n";
            (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
            _exit(130);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (target_) target_->StopNow();
        }
        pthread_kill(main_, SIGUSR2);
    }
}

}  // namespace varnek_encode
