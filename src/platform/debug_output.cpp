#include "platform/debug_output.h"

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace varnek {

namespace {

enum class Destination { kSyslog, kStderr, kNone };

Destination ChosenDestination() {
    static const Destination chosen = [] {
        const char* v = getenv(kDebugOutputEnv);
        // Like a debugger channel nobody listens to, the output goes nowhere
        // until asked for: the per-picture traces would flood a system log.
        if (v && strcmp(v, "stderr") == 0) return Destination::kStderr;
        if (v && strcmp(v, "syslog") == 0) return Destination::kSyslog;
        return Destination::kNone;
    }();
    return chosen;
}

void WriteStderr(const char* text) {
    // One writev per text so that lines of different threads stay whole.
    iovec iov[2] = {{const_cast<char*>(text), strlen(text)}, {const_cast<char*>("\n"), 1}};
    ssize_t r;
    do {
        r = writev(STDERR_FILENO, iov, 2);
    } while (r < 0 && errno == EINTR);
}

std::atomic<bool> g_sink_installed{false};
std::mutex g_sink_mutex;
std::function<void(const char*)>& Sink() {
    static std::function<void(const char*)> sink;
    return sink;
}

}  // namespace

void WriteDebugOutput(const char* text) {
    if (g_sink_installed.load()) {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        if (Sink()) {
            Sink()(text);
            return;
        }
    }
    switch (ChosenDestination()) {
        case Destination::kSyslog:
            syslog(LOG_USER | LOG_DEBUG, "%s", text);
            break;
        case Destination::kStderr:
            WriteStderr(text);
            break;
        case Destination::kNone:
            break;
    }
}

void SetDebugOutputSinkForTesting(std::function<void(const char*)> sink) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    const bool installed = static_cast<bool>(sink);
    Sink() = std::move(sink);
    g_sink_installed = installed;
}

}  // namespace varnek
