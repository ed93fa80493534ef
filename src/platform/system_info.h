// Processor information of the host system.
#pragma once

#include <cstdint>

namespace varnek {

// Number of logical processors available to the process, at least 1.
int32_t GetCpuCount();

}  // namespace varnek
