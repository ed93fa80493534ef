#include "platform/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnek {

bool TempFilePath(const char* file_name, char* buf, size_t cap) {
    // A set-user-id host keeps to /tmp, as the C library's own temporary files do.
    const char* dir = secure_getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    const size_t len = strlen(dir);
    const char* sep = dir[len - 1] == '/' ? "" : "/";
    const int n = snprintf(buf, cap, "%s%s%s", dir, sep, file_name);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

}  // namespace varnek
