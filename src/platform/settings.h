// Machine settings of the library: a small ini-style file of named 32-bit
// values grouped under keys, read afresh on every query so that it can be
// changed while a process runs.
//
//   [SOFTWARE\BRENVIK\Debug]
//   wind=1
//
// The file is /etc/varnek/settings unless VARNEK_SETTINGS_FILE names another.
#pragma once

#include <cstdint>

namespace varnek {

constexpr const char* kDefaultSettingsFile = "/etc/varnek/settings";
constexpr const char* kSettingsFileEnv = "VARNEK_SETTINGS_FILE";

// Lines longer than this are skipped whole; bytes past the read limit are
// never looked at.
constexpr int kSettingsMaxLine = 1024;
constexpr int kSettingsMaxBytes = 64 * 1024;

// Any thread, no lock. True and *value set when `name` under `key` holds a
// 32-bit number (decimal, 0x hex, or a negative int32); false, *value
// untouched, when the file, key or value is missing or does not parse. Key
// and name compare without regard to case; the last assignment counts, even
// one that does not parse.
bool ReadSettingU32(const char* key, const char* name, uint32_t* value);

// Any thread. Parses one value text as ReadSettingU32 does.
bool ParseSettingU32(const char* text, uint32_t* value);

}  // namespace varnek
