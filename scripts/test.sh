#!/usr/bin/env bash
# Builds everything and runs every test (unit, real-terminal and end-to-end).
#   BUILD_DIR        build tree (default: build)
#   TESSALY_WERROR=1 warnings are errors
#   TESSALY_SANITIZE=1 address and undefined-behaviour sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
# The cross road builds the packaged programs for 64-bit ARM and runs them
# under emulation.
TESSALY_WITH_TOOLS=1 scripts/deps.sh aarch64

build=${BUILD_DIR:-build}
# The test build carries the fault seams the tests drive.
opts=(-DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Debug} -DTESSALY_TEST_SEAMS=ON)
[ "${TESSALY_WERROR:-0}" = 1 ] && opts+=(-DTESSALY_WERROR=ON)
[ "${TESSALY_SANITIZE:-0}" = 1 ] && opts+=(-DTESSALY_SANITIZE=ON)

cmake -S . -B "$build" "${opts[@]}"
jobs=${JOBS:-$(nproc)}
cmake --build "$build" -j"$jobs"
# The real-terminal roads poll for screens; a few at a time keeps them
# far from their deadlines on a loaded machine.
ctest --test-dir "$build" --output-on-failure -j"$((jobs < 4 ? jobs : 4))" ${CTEST_ARGS:-}

# A short fuzzing run of every target (the sanitizer run leaves it out: the
# fuzz build has the same sanitizers already).
if [ "${TESSALY_SANITIZE:-0}" != 1 ] && [ "${TESSALY_FUZZ_SKIP:-0}" != 1 ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} scripts/fuzz.sh
fi
