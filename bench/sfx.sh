#!/usr/bin/env bash
# Unpacking against the peers a user would compare it with, on the trees
# bench_trees makes (the same bytes on every machine, nothing taken from
# it; bench/peers.sh makes them once for every script of its run):
#   small  100,000 text files of 1-8 KB in 2,000 directories
#   share  a /usr/share-like tree of 58,000 files
#   large  three files of 1 GiB: a log, records, a compressed blob
#   tiny   1,000,000 files of 1-64 bytes, 1,000 to a directory
# (sizes times BENCH_SCALE). Each tree is packed at the packer's level (7)
# three ways: a disk archive, a squashfs image (mksquashfs -comp zstd at
# level 7, -no-duplicates) and a tar stream compressed by zstd (-T0, level
# 7). Then, side by side in one run with the order turned each time, on a
# warm cache, into a fresh destination on $TMPDIR's file system:
#   tessaly-sfx -d -o        to /dev/null, and on a terminal (a pty of
#                            80x25 feeding a terminal model: bench_onpty)
#   unsquashfs (all CPUs)    to /dev/null, and on a terminal
#   tar --zstd -xf           (zstd decodes a frame on one thread)
#   bench_floor              the same files with the same bytes made on
#                            4 and on every CPU, nothing more: the floor
# BENCH_N runs (BENCH_TINY_N on the tiny files). Rows show the medians of
# each way and the median of the paired ratios (ours over theirs, each
# pair from the same run). A peer that is not installed has its rows
# say so.
#
#   bench/sfx.sh BIN_DIR   # tessaly-sfx, tessaly-pack, bench_trees, bench_floor, bench_onpty
#   BENCH_N=5 BENCH_SCALE=0.1 UNPACK_TREES="small large" bench/sfx.sh build-release/bin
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
level=7 # the packer's default level
cpus=$(nproc)
say() { printf 'sfx bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# tar --zstd runs zstd: without either there is no tar way.
havetar=yes
tar_zstd || havetar=""
unsquashfs=$(command -v unsquashfs || true)
mksquashfs=$(command -v mksquashfs || true)
[ -n "$unsquashfs" ] && [ -n "$mksquashfs" ] || unsquashfs=""
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-sfx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
dest="$work/dest"

fresh() {
  remove_tree "$dest"
  sync
}
# Milliseconds of each way of unpacking tree NAME into a fresh destination.
ours_ms() { fresh && run_ms "$work/$1.EXE" -d -o "$dest"; }
ours_pty_ms() { fresh && "$bin/bench_onpty" "$work/$1.EXE" -d -o "$dest" 2>>"$work/pty.log" | tail -n 1; }
unsq_ms() { fresh && run_ms "$unsquashfs" -f -d "$dest" "$work/$1.sqfs"; }
unsq_pty_ms() { fresh && "$bin/bench_onpty" "$unsquashfs" -f -d "$dest" "$work/$1.sqfs" 2>>"$work/pty.log" | tail -n 1; }
tar_ms() { fresh && mkdir "$dest" && run_ms tar --zstd -xf "$work/$1.tar.zst" -C "$dest"; }
# (The floor makes the files of the tree being measured, $tree.)
floor_ms() { fresh && "$bin/bench_floor" "$tree" "$dest" "$2"; }

# prepare NAME TREE: the three archives of the tree in TREE, and ours
# checked to unpack it whole.
prepare() {
  local name=$1 tree=$2
  "$bin/tessaly-pack" disk "$tree" -o "$work/$name.EXE" --sfx "$bin/tessaly-sfx" --level "$level" --quiet
  [ -z "$havetar" ] || tar -cf - -C "$tree" . | zstd -q -T0 -"$level" -o "$work/$name.tar.zst"
  if [ -n "$unsquashfs" ]; then
    # (Without -no-duplicates it compares a million tiny files with each
    # other for minutes; it changes nothing of how they are unpacked.)
    "$mksquashfs" "$tree" "$work/$name.sqfs" -comp zstd -Xcompression-level "$level" -noappend -no-duplicates \
      -quiet -no-progress >/dev/null
  fi
  fresh
  "$work/$name.EXE" -d -o "$dest" >/dev/null
  diff -r --no-dereference "$tree" "$dest" >/dev/null || { say "$name: the disk archive unpacked another tree"; exit 1; }
  say "$name: disk archive $(stat -c %s "$work/$name.EXE") bytes$([ -n "$havetar" ] &&
    echo ", tar.zst $(stat -c %s "$work/$name.tar.zst") bytes")$([ -n "$unsquashfs" ] &&
    echo ", squashfs $(stat -c %s "$work/$name.sqfs") bytes")"
}

# measure NAME LABEL RUNS UNSQ_GOAL: every row of one tree.
measure_tree() {
  local name=$1 label=$2 n=$3 goal=$4 run way
  local -A t
  local ways=(ours ours_pty floor4 floorN)
  [ -n "$havetar" ] && ways+=(tar)
  [ -n "$unsquashfs" ] && ways+=(unsq unsq_pty)
  for run in $(seq 1 "$n"); do
    local order=("${ways[@]}")
    # Turn the order each run so that no way always runs on the warmest cache.
    if [ $((run % 2)) -eq 0 ]; then
      local i reversed=()
      for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[$i]}"); done
      order=("${reversed[@]}")
    fi
    for way in "${order[@]}"; do
      case $way in
        floor4) t[$way]+=" $(floor_ms "$name" 4)" ;;
        floorN) t[$way]+=" $(floor_ms "$name" "$cpus")" ;;
        *) t[$way]+=" $("${way}_ms" "$name")" ;;
      esac
    done
  done
  local -A m
  for way in "${ways[@]}"; do
    # shellcheck disable=SC2086
    m[$way]=$(median ${t[$way]})
    say "$label, $way: ms${t[$way]}"
  done
  local o=${m[ours]} r
  if [ -n "$unsquashfs" ]; then
    r=$(paired "${t[ours]}" "${t[unsq]}")
    row "unpacking $label: tessaly-sfx vs unsquashfs, to /dev/null" "$o ms vs ${m[unsq]} ms (${r}x)" \
      "at most ${goal}x unsquashfs" "$(at_most_yes "$r" "$goal")"
    r=$(paired "${t[ours_pty]}" "${t[unsq_pty]}")
    row "unpacking $label: tessaly-sfx vs unsquashfs, on a terminal" "${m[ours_pty]} ms vs ${m[unsq_pty]} ms (${r}x)" \
      "-" "-"
  else
    row "unpacking $label: tessaly-sfx vs unsquashfs, to /dev/null" "skipped: not installed (squashfs-tools)" \
      "at most ${goal}x unsquashfs" "-"
  fi
  if [ -n "$havetar" ]; then
    r=$(paired "${t[ours]}" "${t[tar]}")
    row "unpacking $label: tessaly-sfx vs tar --zstd -xf" "$o ms vs ${m[tar]} ms (${r}x)" "-" "-"
  else
    row "unpacking $label: tessaly-sfx vs tar --zstd -xf" "skipped: not installed (GNU tar, zstd)" "-" "-"
  fi
  r=$(paired "${t[ours]}" "${t[floorN]}")
  row "unpacking $label: tessaly-sfx vs the floor on $cpus threads" "$o ms vs ${m[floorN]} ms (${r}x)" \
    "at most 2.0x the floor" "$(at_most_yes "$r" 2.0)"
  row "unpacking $label: the floor on 4 / $cpus threads" "${m[floor4]} / ${m[floorN]} ms" "-" "-"
  local cost
  cost=$(awk -v r="$(paired "${t[ours_pty]}" "${t[ours]}")" 'BEGIN { printf "%.1f", (r - 1) * 100 }')
  row "unpacking $label: tessaly-sfx on a terminal vs to /dev/null" "${m[ours_pty]} ms vs $o ms (${cost}%)" \
    "under 5% more" "$(awk -v c="$cost" 'BEGIN { print (c < 5) ? "yes" : "no" }')"
}

for name in ${UNPACK_TREES:-small share large tiny}; do
  case $name in
    large) goal=0.8 ;;
    small | share | tiny) goal=0.5 ;;
    *)
      say "no tree $name"
      exit 2
      ;;
  esac
  say "the $name tree"
  tree=$(tree_at "$name" "$work")
  made=$(tree_made "$tree")
  n=$(tree_runs "$name")
  prepare "$name" "$tree"
  say "$name: $made, $n runs of each way"
  measure_tree "$name" "$name (${made%%,*})" "$n" "$goal"
  fresh
  rm -f "$work/$name".*
  if [ "$tree" = "$work/$name" ]; then remove_tree "$tree" && rm -f "$tree.made"; fi
done
