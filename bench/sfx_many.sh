#!/usr/bin/env bash
# A disk archive of 1,000,000 empty files (times BENCH_SCALE; 1,000 to a directory):
# tessaly-sfx's peak memory and time against GNU tar (`tar --zstd -xf` of
# the same tree at the same zstd level), and the unpacking under a 400 MiB
# address-space limit, which must leave the whole tree.
#
#   bench/sfx_many.sh BIN_DIR     # BIN_DIR holds tessaly-sfx, tessaly-pack, bench_peak
#   MANY_RUNS=5 MANY_FILES=200000 bench/sfx_many.sh build-release/bin
#   BENCH_SCALE=0.1 BENCH_N=5 bench/sfx_many.sh build-release/bin  # the same
#
# Prints rows "figure<TAB>value<TAB>goal<TAB>met" (the format of bench/run)
# on standard output and progress on standard error. Everything is written
# into one temporary directory under $TMPDIR, removed at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BIN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
say() { printf 'sfx many bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
runs=${MANY_RUNS:-$bench_n}
files=${MANY_FILES:-$(scaled 1000000 1000)}

command -v tar >/dev/null && tar --version | grep -q 'GNU tar' || { say "GNU tar is not installed"; exit 1; }
command -v zstd >/dev/null || { say "zstd is not installed"; exit 1; }
command -v python3 >/dev/null || { say "python3 is not installed"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-sfx-many.XXXXXX")
trap 'rm -rf "$work"' EXIT

say "making $files empty files"
python3 - "$work/tree" "$files" <<'MAKE'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
os.mkdir(root)
for i in range(count):
    d = os.path.join(root, "D%03d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    os.close(os.open(os.path.join(d, "F%07d.TXT" % i), os.O_CREAT | os.O_WRONLY, 0o644))
MAKE
"$bin/tessaly-pack" disk "$work/tree" -o "$work/MANY.EXE" --sfx "$bin/tessaly-sfx" >/dev/null
tar -cf - -C "$work/tree" . | zstd -q -3 -o "$work/many.tar.zst"
remove_tree "$work/tree"
say "disk archive $(stat -c %s "$work/MANY.EXE") bytes, tar.zst $(stat -c %s "$work/many.tar.zst") bytes"

fresh() {
  remove_tree "$work/dest"
  mkdir "$work/dest"
  sync
}
ours() { "$work/MANY.EXE" -d -o "$work/dest"; }
theirs() { tar --zstd -xf "$work/many.tar.zst" -C "$work/dest"; }

a=() b=()
for run in $(seq 1 "$runs"); do
  if [ $((run % 2)) -eq 1 ]; then
    fresh; a+=("$(run_ms ours)"); fresh; b+=("$(run_ms theirs)")
  else
    fresh; b+=("$(run_ms theirs)"); fresh; a+=("$(run_ms ours)")
  fi
done
o=$(median "${a[@]}")
t=$(median "${b[@]}")
r=$(ratio "$o" "$t")
say "tessaly-sfx ms ${a[*]}; tar ms ${b[*]}"
row "unpacking $files empty files: tessaly-sfx vs tar --zstd -xf (median of $runs)" "$o ms vs $t ms ($r)" \
  "at most 1.0 of tar" "$(awk -v r="$r" 'BEGIN { print (r <= 1.0) ? "yes" : "no" }')"

fresh
kib=$("$bin/bench_peak" "$work/MANY.EXE" -d -o "$work/dest" 2>/dev/null | tail -n 1)
per=$(awk -v k="$kib" -v n="$files" 'BEGIN { printf "%d", k * 1024 / n }')
row "unpacking $files empty files: peak resident size" "$((kib / 1024)) MiB ($per bytes an entry)" \
  "under 128 MiB" "$([ "$kib" -lt $((128 * 1024)) ] && echo yes || echo no)"

fresh
whole=no
if (ulimit -v $((400 * 1024)) && "$work/MANY.EXE" -d -o "$work/dest" >/dev/null 2>&1) &&
  [ "$(find "$work/dest" -type f | wc -l)" -eq "$files" ]; then
  whole=yes
fi
row "unpacking $files empty files under a 400 MiB address-space limit" "$([ $whole = yes ] && echo whole || echo "not whole")" \
  "whole" "$whole"
