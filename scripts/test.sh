#!/usr/bin/env bash
# The test command: set-up and build, the whole suite, then the same suite
# once more under AddressSanitizer and UndefinedBehaviorSanitizer.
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
    ctest --output-on-failure -j"$JOBS"
)

echo "== all tests passed ($(( $(date +%s) - start )) s)"
