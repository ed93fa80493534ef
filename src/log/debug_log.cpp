#include "log/debug_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/settings.h"
#include "platform/temp_dir.h"

namespace varnek {

namespace {

std::atomic<int32_t> g_debug_switch{0};
std::atomic<int32_t> g_log_close_flag{0};

// Guarded by g_log_mutex.
std::mutex g_log_mutex;
int g_log_fd = -1;
bool g_log_unloaded = false;
char g_log_path[kLogPathCap];

// Any thread, under g_log_mutex.
void CloseLogFileLocked() {
    if (g_log_fd >= 0) close(g_log_fd);
    g_log_fd = -1;
}

// Any thread, under g_log_mutex.
// The directory is shared with other users: follow no link, take only a
// plain file of our own with no second name (a planted hard link would make
// us truncate whatever it points at), and keep it to ourselves.
int OpenLogFile(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    // Another process holding the file keeps it; truncating only once the
    // lock is ours leaves that process's log intact.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    (void)fchmod(fd, 0600);
    return fd;
}

// Any thread, under g_log_mutex.
void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// A forked child must not write through the parent's descriptor (it would
// share the parent's lock); it opens the file anew and finds it taken.
void AtForkPrepare() { g_log_mutex.lock(); }
void AtForkParent() { g_log_mutex.unlock(); }
void AtForkChild() {
    CloseLogFileLocked();
    g_log_mutex.unlock();
}

struct LogLifetime {
    LogLifetime() { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); }
    // Unload or exit: close the file, and let no late trace reopen (and so
    // truncate) it.
    ~LogLifetime() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        CloseLogFileLocked();
        g_log_unloaded = true;
    }
} g_log_lifetime;

}  // namespace

void SetLogCloseFlag(bool value) { g_log_close_flag = value ? 1 : 0; }

void ReadDebugSwitch() {
    uint32_t value;
    if (ReadSettingU32(kDebugSettingsKey, kDebugSwitchName, &value))
        g_debug_switch = static_cast<int32_t>(value);
}

void WriteLogFile(const char* text) {
    static const char kLineEnd[3] = {'\r', '\n', '\0'};
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_unloaded) return;
    if (g_log_fd < 0) {
        if (g_log_close_flag == 1) return;
        if (!TempFilePath(kLogFileName, g_log_path, sizeof g_log_path)) return;
        g_log_fd = OpenLogFile(g_log_path);
        if (g_log_fd < 0) return;
    }
    if (lseek(g_log_fd, 0, SEEK_END) >= 0) {
        WriteAll(g_log_fd, text, strlen(text));
        WriteAll(g_log_fd, kLineEnd, sizeof kLineEnd);
    }
    if (g_log_close_flag == 1) CloseLogFileLocked();
}

void DebugLog(const char* text) {
    if (!text) text = "";
    // Consulted until the switch turns on, never again after that.
    if (g_debug_switch == 0) ReadDebugSwitch();
    if (g_debug_switch != 0) WriteLogFile(text);
    WriteDebugOutput(text);
}

void DebugLogf(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    DebugLog(buf);
}

void ResetDebugLogForTesting() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    CloseLogFileLocked();
    g_debug_switch = 0;
    g_log_close_flag = 0;
}

bool LogFileIsOpenForTesting() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log_fd >= 0;
}

}  // namespace varnek
