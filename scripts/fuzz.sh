#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address + undefined-behaviour sanitizers) and runs each for a while.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     SECONDS per target (default 60); TARGETs like "request" (default all)
# The checked-in seeds (tests/fuzz/corpus/<target>) are only read; what the fuzzer learns goes to a working
# corpus in the build folder, kept between runs. A finding leaves its input in $build/fuzz-artifacts and makes
# the script fail. WEBAPI_FUZZ_BUILD_DIR picks the build folder; WEBAPI_FUZZ_TIMEOUT (seconds, default 10) is
# how long one input may run, to be raised for long runs at low priority on a busy machine, where a starved
# process otherwise reports fast inputs as hangs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true

build=${WEBAPI_FUZZ_BUILD_DIR:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWEBAPI_FUZZ=ON -DWEBAPI_ASAN=ON -DWEBAPI_BENCH=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/*.fuzz.cpp; do
    n=$(basename "$f" .fuzz.cpp)
    targets+=("$n")
  done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/fuzz-artifacts"
status=0
printf '%-12s %10s %12s %8s %8s %s\n' target seconds executions cov ft result
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz-$t.log"
  seeds="$root/tests/fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  result=ok
  # -timeout: one input running for 10 s is a hang worth a report; leaks are findings too.
  if ! "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="${WEBAPI_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" $seeds >"$log" 2>&1; then
    result="FAILED (see $log)"
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$( (grep -oE 'cov: [0-9]+' "$log" || true) | tail -n 1 | cut -d' ' -f2)
  ft=$( (grep -oE 'ft: [0-9]+' "$log" || true) | tail -n 1 | cut -d' ' -f2)
  printf '%-12s %10s %12s %8s %8s %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  if [ "$result" != ok ]; then tail -n 40 "$log" >&2; fi
done
exit $status
