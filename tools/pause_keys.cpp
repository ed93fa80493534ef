/*
 * Reads single keys from a terminal on a thread of its own and passes them to SignalWatcher as
 * pause or replay requests. The constructor switches off line buffering and echo; RestoreTerminal
 * puts the saved settings back once, whoever calls it first.
 */
#include "pause_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "signals.h"

namespace varnek_encode {

namespace {

struct termios g_saved;
std::atomic<bool> g_changed{false};

}  // namespace

void RestoreTerminal() {
    if (g_changed.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

PauseKeys::PauseKeys(bool pause, bool replay) : pause_(pause), replay_(replay) {
    if (!(pause || replay) || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct termios raw = g_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    // Set only after g_saved is filled and the switch has worked, so RestoreTerminal does not
    // write back settings that were not saved.
    g_changed = true;
    thread_ = std::thread([this] { Run(); });
}

PauseKeys::~PauseKeys() {
    quit_ = true;
    // The thread looks at quit_ at least every 100 ms while no key arrives, so this wait is short.
    if (thread_.joinable()) thread_.join();
    RestoreTerminal();
}

void PauseKeys::Run() {
    while (!quit_.load()) {
        // Polled, so that the end of the recording ends the reader too.
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&in, 1, 100);
        if (ready <= 0) continue;
        if (!(in.revents & POLLIN)) return;  // hung up
        char key = 0;
        if (read(STDIN_FILENO, &key, 1) != 1) return;
        if (pause_ && (key == 'p' || key == 'P')) SignalWatcher::TogglePause();
        if (replay_ && (key == 's' || key == 'S')) SignalWatcher::RequestReplay();
    }
}

}  // namespace varnek_encode
