#!/usr/bin/env bash
# Packs the demo package into BUILD_DIR/demo/DEMO.EXE, a distribution program
# of two diskettes, and makes a fresh, empty scratch C: drive beside it
# (BUILD_DIR/demo/drive-c). BUILD_DIR is a build tree with bin/tessaly-pack.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
pack="$build/bin/tessaly-pack"
if [ ! -x "$pack" ]; then
  echo "$0: $pack is missing; build the project first" >&2
  exit 1
fi

mkdir -p "$build/demo"
"$pack" build -o "$build/demo/DEMO.EXE" \
  --base-name DEMO \
  --version 1.0 \
  --short-description "Tessaly Demo" \
  --long-description "Tessaly demo package: two diskettes and an installer" \
  --language US \
  --installer INSTALL \
  --readme README.TXT \
  --destination 'C:\DEMO' \
  --disk "$here/disk1,subdir=DISK1" \
  --disk "$here/disk2,subdir=DISK2"

rm -rf "$build/demo/drive-c"
mkdir -p "$build/demo/drive-c"
echo "Packed $build/demo/DEMO.EXE (scratch C: drive $build/demo/drive-c)"
