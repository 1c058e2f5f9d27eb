#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined
# sanitizers) and runs each for FUZZ_SECONDS (default 20) from the committed
# seed corpus. New inputs go to a scratch corpus, never into the repository;
# a crash leaves its input in the build tree and fails the run.
#   scripts/fuzz.sh [target ...]     targets: keys datafile sfx
set -euo pipefail
cd "$(dirname "$0")/.."
TESSALY_WITH_TOOLS=1 scripts/deps.sh

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_FUZZ=ON \
  -DTESSALY_TESTS=OFF >/dev/null
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(keys datafile sfx)
for t in "${targets[@]}"; do cmake --build "$build" -j"$(nproc)" --target "fuzz_$t" >/dev/null; done

status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  rm -rf "$work/corpus"; mkdir -p "$work/corpus" "$work/artifacts"
  echo "fuzz_$t: ${seconds}s"
  if ! "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "tests/fuzz/corpus/$t" >"$work/log" 2>&1; then
    echo "fuzz_$t FAILED; see $work/log and $work/artifacts/" >&2
    tail -n 40 "$work/log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$work/log" || true
  fi
done
exit $status
