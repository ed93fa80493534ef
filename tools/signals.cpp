#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "encoder.h"
#include "pause_keys.h"

namespace varnek_encode {

std::mutex SignalWatcher::mutex_;
Encoder* SignalWatcher::target_ = nullptr;

namespace {

constexpr int kWindDownSeconds = 5;

sigset_t WatchedSignals(bool pause_signals) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // a replay save; from the destructor, the watcher's own end
    if (pause_signals) {
        // Blocked, SIGTSTP no longer stops the process: the capture goes on
        // and the library drops what comes until SIGCONT.
        sigaddset(&set, SIGTSTP);
        sigaddset(&set, SIGCONT);
    }
    return set;
}

// SIGUSR2 only interrupts a system call of the main thread (EINTR, no
// restart); the reads then see the interrupt count through FFmpeg's
// interrupt callback.
void Wake(int) {}

}  // namespace

SignalWatcher::SignalWatcher(bool pause_signals) : set_(WatchedSignals(pause_signals)) {
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    struct sigaction wake = {};
    wake.sa_handler = Wake;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR2, &wake, nullptr);
    main_ = pthread_self();
    thread_ = std::thread([this] { Run(); });
    native_ = thread_.native_handle();
}

SignalWatcher::~SignalWatcher() {
    quitting_ = true;
    pthread_kill(native_, SIGUSR1);
    thread_.join();
}

void SignalWatcher::SetTarget(Encoder* encoder) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = encoder;
}

void SignalWatcher::TogglePause() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_) target_->TogglePause();
}

void SignalWatcher::RequestReplay() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (target_) target_->RequestReplay();
}

void SignalWatcher::Run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point interrupted{};  // the first SIGINT or SIGTERM
    bool abandoned = false;
    for (;;) {
        int sig = 0;
        if (interrupted != Clock::time_point{} && !abandoned) {
            // The run winds down on its own; one that takes too long (a
            // push the library holds, a slow drain) is stopped.
            const timespec tick = {0, 200 * 1000 * 1000};
            sig = sigtimedwait(&set_, nullptr, &tick);
            if (sig < 0) {
                if (Clock::now() - interrupted > std::chrono::seconds(kWindDownSeconds)) {
                    abandoned = true;
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (target_) target_->AbandonDrain(kWindDownSeconds);
                }
                continue;
            }
        } else if (sigwait(&set_, &sig) != 0) {
            continue;
        }
        if (sig == SIGUSR1) {
            if (quitting_.load()) return;
            RequestReplay();
            continue;
        }
        if (sig == SIGTSTP || sig == SIGCONT) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (target_) sig == SIGTSTP ? target_->Pause() : target_->Resume();
            continue;
        }
        if (g_interrupts.fetch_add(1) > 0) {
            // The user insists: whatever still runs is not waited for.
            static const char kText[] = "\nvarnek-encode: second interrupt, quitting at once; the file may be cut short\n";
            (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
            RestoreTerminal();
            _exit(130);
        }
        interrupted = Clock::now();
        pthread_kill(main_, SIGUSR2);
    }
}

}  // namespace varnek_encode
