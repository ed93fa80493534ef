// The time bases the stages count in, shared so that a clock set in one
// stage and read in another means the same unit.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

namespace varnek {

constexpr AVRational kMicroseconds = {1, 1000000};
constexpr AVRational kMilliseconds = {1, 1000};

}  // namespace varnek
