// The two ways varnek-encode feeds the library. Each returns the exit status.
#pragma once

#include "container.h"
#include "options.h"

namespace varnek_encode {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// container: what the output path chose (defaults unused with --target).
int RunSynthetic(const Options& options, const Container& container);
int RunFile(const Options& options, const Container& container);

}  // namespace varnek_encode
