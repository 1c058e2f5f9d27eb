#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined
# sanitizers) and runs each for FUZZ_SECONDS (default 60), side by side, from the committed
# seed corpus. New inputs go to a scratch corpus, never into the repository;
# a crash leaves its input in the build tree and fails the run.
#   scripts/fuzz.sh [target ...]     targets: keys datafile sfx sshsig
set -euo pipefail
cd "$(dirname "$0")/.."
TESSALY_WITH_TOOLS=1 scripts/deps.sh

build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_FUZZ=ON -DTESSALY_TEST_SEAMS=ON \
  -DTESSALY_TESTS=OFF >/dev/null
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(keys datafile sfx sshsig)
for t in "${targets[@]}"; do cmake --build "$build" -j"$(nproc)" --target "fuzz_$t" >/dev/null; done

# The targets run side by side; each writes its own log.
run_one() {
  local t=$1 work
  # Absolute paths: a target may change its current directory.
  work="$(realpath "$build")/fuzz-work/$t"
  rm -rf "$work/corpus" "$work/artifacts"; mkdir -p "$work/corpus" "$work/artifacts"
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$PWD/tests/fuzz/corpus/$t" >"$work/log" 2>&1
}
pids=()
for t in "${targets[@]}"; do
  echo "fuzz_$t: ${seconds}s"
  run_one "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work="$build/fuzz-work/$t"
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -E 'stat::number_of_executed_units' "$work/log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz_$t FAILED; see $work/log and $work/artifacts/" >&2
    tail -n 40 "$work/log" >&2
    status=1
  fi
done
exit $status
