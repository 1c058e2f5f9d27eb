#!/usr/bin/env bash
# Builds the programs a package carries as a publisher builds them (a
# Release tree of their own, build-demo/, without tests or test seams,
# whatever another tree has cached), packs the demo package and runs it in
# this terminal with a scratch C: drive inside that tree.
#   DEMO_BUILD_DIR   the tree (default: build-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=${DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF -DTESSALY_TEST_SEAMS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessaly tessaly-sfx tessaly-pack >/dev/null
examples/demo/build.sh "$build"
exec examples/demo/run.sh "$build"
