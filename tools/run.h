// The two ways varnek-encode feeds the library. Each returns the exit status.
#pragma once

#include "options.h"

namespace varnek_encode {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

int RunSynthetic(const Options& options);
int RunFile(const Options& options);

}  // namespace varnek_encode
