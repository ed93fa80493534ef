#!/usr/bin/env bash
# The fuzz targets of tests/fuzz: built with clang's libFuzzer, ASan and UBSan
# in build-fuzz/, then each run for SECONDS (default 60) from its checked-in
# seed corpus, FUZZ_PARALLEL (default 2) at a time. Exits non-zero on a
# finding: a crash, a sanitizer report, a leak, a hang or a target's own check.
# The inputs of a finding are kept in build-fuzz/findings/; everything else a
# run writes goes to a temporary directory that is removed at the end.
#
#   scripts/fuzz.sh [SECONDS]
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_PARALLEL (default 2),
# FUZZ_TARGETS (default: all four), FUZZ_SEED (default 0: a new seed each run;
# a fixed one replays the same mutations, as the test command does), JOBS
# (build parallelism).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-60}"
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
PARALLEL="${FUZZ_PARALLEL:-2}"
SEED="${FUZZ_SEED:-0}"
JOBS="${JOBS:-$(nproc)}"
TARGETS=(${FUZZ_TARGETS:-picture_push pcm_push packet_push setter_sequence})

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi

echo "== fuzz build ($BUILD/)"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEK_SANITIZE=ON \
  -DVARNEK_FUZZ=ON -DVARNEK_BUILD_TOOLS=OFF -DVARNEK_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target varnek_fuzz

WORK="$(mktemp -d "${TMPDIR:-/tmp}/varnek-fuzz-run-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
FINDINGS="$ROOT/$BUILD/findings"
mkdir -p "$FINDINGS"

# One target: its corpus is a copy, so that what the run adds stays out of
# the tree; its output files live under a TMPDIR of its own.
run_target() {
  local name="$1" dir="$WORK/$1"
  mkdir -p "$dir/corpus" "$dir/tmp"
  cp -r "tests/fuzz/corpus/$name/." "$dir/corpus/" 2>/dev/null || true
  TMPDIR="$dir/tmp" \
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan.supp" \
    "$BUILD/tests/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -seed="$SEED" -timeout=30 -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$FINDINGS/$name-" "$dir/corpus" \
    >"$dir/log" 2>&1
}

echo "== fuzzing ${TARGETS[*]}: ${SECONDS_EACH} s each, $PARALLEL at a time"
start=$(date +%s)
declare -A pid_of
for name in "${TARGETS[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $PARALLEL ]]; do wait -n || true; done
  run_target "$name" &
  pid_of[$name]=$!
done
failed=()
for name in "${TARGETS[@]}"; do
  if wait "${pid_of[$name]}"; then
    runs="$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$WORK/$name/log" | grep -o '[0-9]*$' || echo '?')"
    echo "fuzz_$name: ok, $runs runs"
  else
    failed+=("$name")
    echo "fuzz_$name: FINDING (input kept in $FINDINGS/)"
    grep -E 'FINDING|ERROR|SUMMARY|runtime error|==[0-9]+==' "$WORK/$name/log" | head -20 || true
    tail -40 "$WORK/$name/log"
  fi
done
echo "== fuzzing took $(( $(date +%s) - start )) s"
[[ ${#failed[@]} -eq 0 ]]
