#!/usr/bin/env bash
# Unpacking speed of a disk archive: tessaly-sfx against GNU tar
# (`tar --zstd -xf`) on the very same tree compressed at the same zstd
# level, on a tree of thousands of small files (a copy of the system
# headers) and on one of a few large files, with every processor and on two
# (taskset -c 0,1). Side by side in one run, alternating, median of N.
#
#   bench/sfx.sh BIN_DIR          # BIN_DIR holds tessaly-sfx and tessaly-pack
#   SFX_RUNS=9 SFX_LEVEL=3 bench/sfx.sh build-release/bin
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
runs=${SFX_RUNS:-7}
level=${SFX_LEVEL:-3}
say() { printf 'sfx bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

command -v tar >/dev/null && tar --version | grep -q 'GNU tar' || { say "GNU tar is not installed"; exit 1; }
command -v zstd >/dev/null || { say "zstd is not installed"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-sfx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

small="$work/small"
headers_tree "$small"

# A few large files: text that compresses well and bytes that do not.
large="$work/large"
mkdir -p "$large"
for i in 1 2; do
  seq -f "line %g of a large text file that compresses like manuals and logs do" 1 900000 >"$large/text$i.txt"
  head -c $((48 << 20)) /dev/urandom >"$large/blob$i.bin"
done

# Both programs get the same tree at the same level: ours as a disk
# archive, GNU tar's as a tar stream compressed by zstd.
prepare() {
  local name=$1 tree=$2
  "$bin/tessaly-pack" disk "$tree" -o "$work/$name.EXE" --sfx "$bin/tessaly-sfx" --level "$level" >/dev/null
  tar -cf - -C "$tree" . | zstd -q -"$level" -o "$work/$name.tar.zst"
  say "$name: $(du -sh "$tree" | cut -f1) in $(find "$tree" -type f | wc -l) files;" \
    "disk archive $(stat -c %s "$work/$name.EXE") bytes, tar.zst $(stat -c %s "$work/$name.tar.zst") bytes (level $level)"
  rm -rf "$work/dest" "$work/check"
  mkdir "$work/dest" "$work/check"
  "$work/$name.EXE" -d -o "$work/dest" >/dev/null
  tar --zstd -xf "$work/$name.tar.zst" -C "$work/check"
  diff -r "$work/dest" "$work/check" >/dev/null || { say "$name: the two unpacked trees differ"; exit 1; }
}
prepare small "$small"
prepare large "$large"
rm -rf "$small" "$large"

# Milliseconds of one unpacking into a fresh, empty destination; what the
# run before left unwritten is flushed first so that it does not count.
timed() {
  rm -rf "$work/dest"
  mkdir "$work/dest"
  sync
  run_ms "$@"
}
ours() { $wrap "$work/$1.EXE" -d -o "$work/dest"; }
theirs() { $wrap tar --zstd -xf "$work/$1.tar.zst" -C "$work/dest"; }

compare() {
  local name=$1 goal=$2 label=$3 a=() b=() run
  for run in $(seq 1 "$runs"); do
    # Alternate the order so that neither always runs on a warmer cache.
    if [ $((run % 2)) -eq 1 ]; then
      a+=("$(timed ours "$name")"); b+=("$(timed theirs "$name")")
    else
      b+=("$(timed theirs "$name")"); a+=("$(timed ours "$name")")
    fi
  done
  local o t r
  o=$(median "${a[@]}")
  t=$(median "${b[@]}")
  r=$(ratio "$o" "$t")
  say "$name, $label: tessaly-sfx ms ${a[*]}; tar ms ${b[*]}"
  row "unpacking $name files: tessaly-sfx vs tar --zstd -xf, $label (median of $runs)" "$o ms vs $t ms ($r)" \
    "at most $goal of tar" "$(awk -v r="$r" -v g="$goal" 'BEGIN { print (r <= g) ? "yes" : "no" }')"
}

wrap=""
compare small 0.8 "$(nproc) CPUs"
compare large 1.0 "$(nproc) CPUs"
if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
  wrap="taskset -c 0,1"
  compare small 0.8 "2 CPUs"
  compare large 1.0 "2 CPUs"
else
  row "unpacking on 2 CPUs" "taskset cannot pin to CPUs 0,1" "-" "-"
fi
