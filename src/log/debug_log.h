// The one trace call of the library: every text goes to the debugger output;
// with the debug switch on it is also appended to the log file.
//
// The switch is the value "wind" under SOFTWARE\BRENVIK\Debug in the machine
// settings (platform/settings.h); any nonzero value turns the file on. The
// file is VarnekImp.log in the temporary-files directory; each text becomes
// one record: the text, "\r\n" and a zero byte.
#pragma once

#include <cstddef>

namespace varnek {

constexpr const char* kLogFileName = "VarnekImp.log";
constexpr const char* kDebugSettingsKey = "SOFTWARE\\BRENVIK\\Debug";
constexpr const char* kDebugSwitchName = "wind";
// Room for the log path, terminator included; a longer path means no file.
constexpr size_t kLogPathCap = 260;

// Any thread (host and library threads); takes the log lock in WriteLogFile.
void DebugLog(const char* text);
// Any thread. printf-style convenience around DebugLog.
void DebugLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Any thread, no lock: two threads may both read the settings.
void ReadDebugSwitch();
// Any thread; every step runs under the process-wide log lock.
void WriteLogFile(const char* text);

// Creating and closing threads of the host; atomic, no lock. Cleared by
// instance creation, set by close: the file is closed after the next line
// and not opened again until the flag is cleared.
void SetLogCloseFlag(bool value);

// Test only: closes the file and puts the switch and the flag back to 0.
void ResetDebugLogForTesting();
// Test only: whether the log file is currently held open.
bool LogFileIsOpenForTesting();

}  // namespace varnek
