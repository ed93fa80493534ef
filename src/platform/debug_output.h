// The process-wide debugger output: one record per text. Dropped unless
// VARNEK_DEBUG_OUTPUT asks for it: "stderr" writes one line per text to
// standard error, "syslog" sends each text to syslog at LOG_DEBUG. The
// variable is read once, at the first text.
#pragma once

#include <functional>

namespace varnek {

constexpr const char* kDebugOutputEnv = "VARNEK_DEBUG_OUTPUT";

// Any thread; takes the sink lock only while a test sink is installed.
void WriteDebugOutput(const char* text);

// Any thread. Replaces the destination by `sink` until an empty function is
// installed; the sink receives every text and must not trace itself.
void SetDebugOutputSinkForTesting(std::function<void(const char*)> sink);

}  // namespace varnek
