#!/usr/bin/env bash
# Packing speed and size: tessaly-pack against makeself --zstd (Debian's,
# at its defaults) on the very same tree, with every processor and on two
# (taskset -c 0,1); the packer's peak memory with a 1 GiB ready disk
# archive, and the time to refuse a package over 4 GiB.
#
#   bench/pack.sh BIN_DIR         # BIN_DIR holds tessaly-pack, tessaly, tessaly-sfx, bench_peak
#   PACK_RUNS=5 BENCH_SCALE=0.1 bench/pack.sh build-release/bin
#
# The tree is bench_trees' /usr/share-like tree (58,000 files times
# BENCH_SCALE; the same bytes on every machine) with an installer script.
# Prints rows "figure<TAB>value<TAB>goal<TAB>met" on standard output and
# progress on standard error. Everything is written into one temporary
# directory under $TMPDIR, removed at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BIN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
say() { printf 'pack bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
runs=${PACK_RUNS:-$bench_n}

command -v makeself >/dev/null || { say "makeself is not installed"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-pack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
"$bin/bench_trees" share "$tree" "$(tree_size share)" >/dev/null
say "the tree: $(du -sh "$tree" | cut -f1) in $(find "$tree" -type f | wc -l) files"
printf '#!/bin/sh\nexit 0\n' >"$tree/INSTALL"
chmod 755 "$tree/INSTALL"

size() { stat -c %s "$1"; }

ours_disk() { $wrap "$bin/tessaly-pack" disk "$tree" -o "$work/DISK.EXE" --sfx "$bin/tessaly-sfx"; }
ours_build() {
  $wrap "$bin/tessaly-pack" build -o "$work/PKG.EXE" --stub "$bin/tessaly" --sfx "$bin/tessaly-sfx" \
    --installer INSTALL --destination 'C:\BENCH' --disk "$tree"
}
theirs() { $wrap makeself --zstd "$tree" "$work/theirs.run" "Bench package" ./INSTALL; }

compare() {
  local label=$1 a=() b=() c=() run
  for run in $(seq 1 "$runs"); do
    # Alternate the order so that neither always runs on a warmer cache.
    if [ $((run % 2)) -eq 1 ]; then
      a+=("$(run_ms ours_disk)"); b+=("$(run_ms ours_build)"); c+=("$(run_ms theirs)")
    else
      c+=("$(run_ms theirs)"); b+=("$(run_ms ours_build)"); a+=("$(run_ms ours_disk)")
    fi
  done
  local disk build them goal
  disk=$(median "${a[@]}")
  build=$(median "${b[@]}")
  them=$(median "${c[@]}")
  goal="at most 0.5 of makeself"
  for what in disk build; do
    local ms=$disk name="disk archive"
    [ "$what" = build ] && { ms=$build; name="package (build)"; }
    local r
    r=$(ratio "$ms" "$them")
    row "packing: $name vs makeself --zstd, $label" "$ms ms vs $them ms ($r)" "$goal" \
      "$(awk -v r="$r" 'BEGIN { print (r <= 0.5) ? "yes" : "no" }')"
  done
}

say "packing with every processor ($(nproc)), $runs runs each"
wrap=""
compare "$(nproc) CPUs"
# Like for like, the disk archive: one self-extracting program of the tree,
# as makeself's archive is. The package carries the distribution program
# besides (a static image, some 1 MB, where makeself's script relies on the
# target's shell, tar and zstd); its row is shown without a goal.
them=$(size "$work/theirs.run")
ours=$(size "$work/DISK.EXE")
row "size: disk archive vs makeself --zstd" "$ours vs $them bytes ($(ratio "$ours" "$them"))" "no larger" \
  "$([ "$ours" -le "$them" ] && echo yes || echo no)"
ours=$(size "$work/PKG.EXE")
row "size: package (build) vs makeself --zstd" \
  "$ours vs $them bytes ($(ratio "$ours" "$them")), $(size "$bin/tessaly") of it the distribution program" "-" "-"
"$bin/tessaly-pack" verify "$work/PKG.EXE" >/dev/null || { say "the package does not verify"; exit 1; }

if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
  say "packing on two processors (taskset -c 0,1)"
  wrap="taskset -c 0,1"
  compare "2 CPUs"
else
  row "packing on 2 CPUs" "taskset cannot pin to CPUs 0,1" "-" "-"
fi
wrap=""

# A ready disk archive whose stream is 1 GiB (sparse), carried as it is.
say "packing a 1 GiB ready disk archive"
big="$work/BIG.EXE"
cp "$bin/tessaly-sfx" "$big"
truncate -s $(($(size "$big") + (1 << 30))) "$big"
# Trailer: the length and a checksum (not checked while packing), the magic.
printf '\000\000\000\100\000\000\000\000\000\000\000\000\000\000\000\000TSFXARC1' >>"$big"
kib=$("$bin/bench_peak" "$bin/tessaly-pack" build -o "$work/BIGPKG.EXE" --stub "$bin/tessaly" --disk "$big" 2>/dev/null)
row "peak resident size packing a 1 GiB ready disk archive" "$((kib / 1024)) MiB" "under 64 MiB" \
  "$([ "$kib" -lt $((64 * 1024)) ] && echo yes || echo no)"
rm -f "$work/BIGPKG.EXE"

# Over 4 GiB: refused from the sizes alone.
truncate -s $((5 << 30)) "$work/HUGE.EXE"
chmod 755 "$work/HUGE.EXE"
start=$(now)
if "$bin/tessaly-pack" build -o "$work/HUGEPKG.EXE" --stub "$bin/tessaly" --disk "$work/HUGE.EXE" 2>/dev/null; then
  row "refusing a package over 4 GiB" "accepted" "refused within 100 ms" "no"
else
  ms=$((($(now) - start) / 1000000))
  row "refusing a package over 4 GiB" "$ms ms" "refused within 100 ms" "$([ "$ms" -le 100 ] && echo yes || echo no)"
fi
