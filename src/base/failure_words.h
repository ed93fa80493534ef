// Every failure value of the library in words, for the last-error text.
#pragma once

#include <cstdint>

namespace varnek {

// What the value means, or null for a value the library never answers.
const char* FailureWords(int32_t value);

// Whether the value refuses input only because the encoding has ended (a
// failure or a stop before it): the cause is then the more useful text.
bool MeansNotRunning(int32_t value);

}  // namespace varnek
