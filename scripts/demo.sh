#!/usr/bin/env bash
# Builds Tessaly, packs the demo package and runs it in this terminal with a
# scratch C: drive inside the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
examples/demo/build.sh "$build"
exec examples/demo/run.sh "$build"
