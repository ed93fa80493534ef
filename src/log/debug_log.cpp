#include "log/debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace varnek {

namespace {
std::atomic<int32_t> g_log_close_flag{0};
}

void SetLogCloseFlag(bool value) { g_log_close_flag = value ? 1 : 0; }

void ReadDebugSwitch() {}
void WriteLogFile(const char*) {}
void DebugLog(const char*) {}

void DebugLogf(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    DebugLog(buf);
}

}  // namespace varnek
