// Text conversions for what FFmpeg wants as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnek {

// Host path text (8-bit, in the process locale's character set) to UTF-8.
// Returns the bytes written including the terminator; 0 when *size is smaller
// than that, then nothing is written and the needed count is stored in *size.
// Text that cannot be converted yields 0 with *size left at 0.
int32_t AnsiToUtf8(const char* text, char* out, int32_t* size);

// The same conversion from a named character set (iconv name); false when the
// text is not valid in that set or the set is unknown.
bool EightBitToUtf8(const char* text, const char* charset, std::string* out);

// UTF-16 units to UTF-8, read up to the first zero unit but never beyond
// max_units; surrogate pairs are joined, a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const uint16_t* units, size_t max_units);

}  // namespace varnek
