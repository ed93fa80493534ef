// UTF-8 to UTF-16 for the library's metadata block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnek_encode {

// Writes text as UTF-16 code units into out, ended by a zero unit. False
// when text is not valid UTF-8 or needs more than units - 1 code units.
bool Utf8ToUtf16(const std::string& text, uint16_t* out, size_t units);

}  // namespace varnek_encode
