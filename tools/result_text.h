// Turns the library's result codes into words for error messages.
#pragma once

#include <cstdint>
#include <string>

namespace varnek_encode {

// What a failure category means, in words; an unknown category says so.
const char* CategoryWords(uint32_t category);

// "0xFE724FFE (site 397, category 0xB002: invalid argument or state ...)".
std::string DescribeResult(int32_t result);

}  // namespace varnek_encode
