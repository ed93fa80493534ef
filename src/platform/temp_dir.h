// The temporary-files directory: $TMPDIR when set and not empty, else /tmp.
#pragma once

#include <cstddef>

namespace varnek {

// Any thread, no lock. Writes `dir`/`file_name` into buf (cap bytes with the
// terminator). False, buf unusable, when the path does not fit.
bool TempFilePath(const char* file_name, char* buf, size_t cap);

}  // namespace varnek
