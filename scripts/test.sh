#!/usr/bin/env bash
# The test command: set-up and build, the whole suite, then the same suite
# once more under AddressSanitizer and UndefinedBehaviorSanitizer, again
# under ThreadSanitizer, and each fuzz target for a minute.
#
# Environment: JOBS (default: the processor count), FUZZ_SECONDS (default 60).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
export JOBS

start=$(date +%s)

echo "== build (build/)"
bash scripts/setup.sh

echo "== test suite"
(cd build && ctest --output-on-failure -j"$JOBS")

echo "== build with AddressSanitizer and UBSan (build-asan/)"
BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_ARGS="-DVARNEK_SANITIZE=ON -DVARNEK_BUILD_BENCH=OFF ${CMAKE_ARGS:-}" \
  bash scripts/setup.sh

echo "== test suite under the sanitizers"
(
  cd build-asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" ctest --output-on-failure -j"$JOBS"
)

echo "== build with ThreadSanitizer (build-tsan/)"
TSAN_FLAGS="-fsanitize=thread"
BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo CMAKE_ARGS="-DVARNEK_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=$TSAN_FLAGS -DCMAKE_CXX_FLAGS=$TSAN_FLAGS \
  -DCMAKE_EXE_LINKER_FLAGS=$TSAN_FLAGS -DCMAKE_SHARED_LINKER_FLAGS=$TSAN_FLAGS ${CMAKE_ARGS:-}" \
  bash scripts/setup.sh

# The whole suite: most tests run the library's writer and encode threads
# beside the host's, and a race shows wherever two of them meet.
echo "== test suite under ThreadSanitizer"
(
  cd build-tsan
  # A report fails its test at once.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp" \
    ctest --output-on-failure -j"$JOBS"
)

echo "== fuzz targets"
# A fixed seed, so that a run that passed here passes on the next machine
# too; scripts/fuzz.sh alone explores with a new seed each time.
FUZZ_SEED="${FUZZ_SEED:-1}" bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

echo "== all tests passed ($(( $(date +%s) - start )) s)"
