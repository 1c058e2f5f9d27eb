#!/usr/bin/env bash
# Runs the packed demo (see build.sh) in this terminal with its scratch C:
# drive, then tells where the copied files are on this machine.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
program="$build/demo/DEMO.EXE"
drive="$build/demo/drive-c"
if [ ! -x "$program" ]; then
  echo "$0: $program is missing; run $(dirname "$0")/build.sh $1 first" >&2
  exit 1
fi
mkdir -p "$drive"

# The current directory decides the current drive: C: here.
status=0
(cd "$drive" && TESSALY_DRIVES="C=$drive" "$program") || status=$?

echo
echo "The demo ended with exit code $status."
echo "Its C: drive is the directory $drive"
found=0
for dir in "$drive"/*/; do
  [ -d "$dir" ] || continue
  name=$(basename "$dir")
  case "$name" in "~TMP"*) continue ;; esac
  found=1
  echo "  C:\\$name is $drive/$name"
done
if [ "$found" = 0 ]; then
  echo "  Nothing was copied to it."
fi
exit "$status"
