// The keys of a terminal: p pauses and resumes a live recording, s saves a
// replay.
#pragma once

#include <atomic>
#include <thread>

namespace varnek_encode {

// Reads standard input while it is a terminal, unbuffered and without echo
// (signals from the keyboard still work); each p pauses or resumes the
// encoding the signal watcher targets, each s asks it for a replay. The
// terminal is put back when this ends.
class PauseKeys {
public:
    PauseKeys(bool pause, bool replay);
    ~PauseKeys();
    PauseKeys(const PauseKeys&) = delete;
    PauseKeys& operator=(const PauseKeys&) = delete;

private:
    void Run();

    const bool pause_, replay_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// Async-signal-safe: the terminal as it was before PauseKeys changed it
// (nothing when it did not), for an exit that skips the destructors.
void RestoreTerminal();

}  // namespace varnek_encode
