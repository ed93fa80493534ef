#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

namespace varnek {

int32_t GetCpuCount() {
    // The affinity mask is what the process may really use (containers, taskset).
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n >= 1) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 ? static_cast<int32_t>(n) : 1;
}

}  // namespace varnek
