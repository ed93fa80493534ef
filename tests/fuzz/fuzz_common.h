// Shared by the fuzz targets: a private output directory, the end of a run
// and the checks that turn a silent misbehaviour into a finding.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "varnek/varnek.h"

namespace varnek::fuzz {

// Quiets FFmpeg and makes the process's own directory under $TMPDIR (else
// /tmp), removed at exit. Call from LLVMFuzzerInitialize.
void Init();

// A path in that directory; every file of the previous run is removed first,
// so no run leaves more than its own output on disk.
std::string FreshOutput(const std::string& name_and_extension);
const std::string& Dir();

// Aborts with the text: libFuzzer reports it as a crash with this input.
[[noreturn]] void Finding(const char* what, int64_t detail = 0);

// Marks both ends, waits for completion (a run that never completes is a
// finding) and closes, which must answer 1 and return, or say the file is
// incomplete after a failed write (or, with the host's own stamps, a trailer
// the muxer refused).
void EndAndClose(VarnekHandle h, bool host_stamps = false);

// Bytes for a buffer of `size` bytes, taken from the input and repeated.
std::vector<uint8_t> Bytes(FuzzedDataProvider& in, size_t size);

// Video packets counted by reading the file back; -1 when it cannot be read.
int64_t CountVideoPackets(const std::string& path);

}  // namespace varnek::fuzz
