// The one trace call of the library: every text goes to the debugger output;
// with the debug switch on it is also appended to the log file.
#pragma once

namespace varnek {

void DebugLog(const char* text);
// printf-style convenience around DebugLog.
void DebugLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void ReadDebugSwitch();
void WriteLogFile(const char* text);

// Cleared by instance creation, set by close: the file is closed after the
// next line and not opened again until the flag is cleared.
void SetLogCloseFlag(bool value);

}  // namespace varnek
