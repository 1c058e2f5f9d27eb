#!/usr/bin/env bash
# Packing against the pipe a publisher would reach for: tessaly-pack disk
# against tar -cf - | zstd -T<n> -<level> at the packer's level, on the
# trees bench_trees makes (the same bytes on every machine, nothing taken
# from it; bench/peers.sh makes them once for every script of its run):
#   small  100,000 text files of 1-8 KB in 2,000 directories
#   share  a /usr/share-like tree of 58,000 files: compressed manual pages,
#          documentation, translations, icons, data tables, links
#   large  three files of 1 GiB: a log, records, a compressed blob
#   tiny   1,000,000 files of 1-64 bytes, 1,000 to a directory
# (sizes times BENCH_SCALE). Ours and the pipe's run one after the other,
# the order turned each run, on a warm cache, BENCH_N runs (BENCH_TINY_N on
# the tiny files); ratios are the median of each run's ours over the
# pipe's. Rows: the time with every processor, the sizes (our archive's
# compressed stream, without the disk-archive program in front of it,
# against the pipe's output), the peak resident size (the pipe's is tar's
# and zstd's together), the 1/4/N-thread curve of both, and a package
# (build) against the disk archive alone.
#
#   bench/pipe.sh BIN_DIR      # tessaly-pack, tessaly, tessaly-sfx, bench_peak, bench_trees
#   BENCH_N=5 BENCH_SCALE=0.1 PIPE_TREES="small large" bench/pipe.sh build-release/bin
#
# Prints rows "figure<TAB>value<TAB>goal<TAB>met" on standard output and
# progress on standard error. Everything is written into one temporary
# directory under $TMPDIR, removed at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BIN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
level=7 # the packer's default level
cpus=$(nproc)
say() { printf 'pipe bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-pipe-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
havepipe=yes
tar_zstd || havepipe=""

size() { stat -c %s "$1"; }

# ours TREE THREADS: the disk archive; its peak resident size in $work/ours.kib.
ours() {
  "$bin/bench_peak" --to "$work/ours.kib" "$bin/tessaly-pack" disk "$1" -o "$work/ours.exe" \
    --sfx "$bin/tessaly-sfx" --level "$level" --threads "$2" --quiet
}
# pipe TREE THREADS: tar into zstd; the stages' peaks in $work/tar.kib, zstd.kib.
pipe() {
  "$bin/bench_peak" --to "$work/tar.kib" tar -C "$1" -cf - . |
    "$bin/bench_peak" --to "$work/zstd.kib" zstd -q -T"$2" -"$level" -c >"$work/pipe.zst"
}
build() {
  "$bin/tessaly-pack" build -o "$work/pkg.exe" --stub "$bin/tessaly" --sfx "$bin/tessaly-sfx" \
    --level "$level" --destination 'C:\BENCH' --disk "$1" --quiet
}

# measure_tree NAME TREE RUNS: every row of one tree.
measure_tree() {
  local name=$1 tree=$2 runs=$3 t run
  local -A a b
  local mem_ours="" mem_pipe="" builds=()
  # One way's run on T threads, its time into a[T] or b[T], its peak memory
  # (on every processor) into mem_ours or mem_pipe.
  ours_run() {
    a[$1]+=" $(run_ms ours "$tree" "$1")"
    [ "$1" = "$cpus" ] && mem_ours+=" $(cat "$work/ours.kib")"
    return 0
  }
  pipe_run() {
    [ -n "$havepipe" ] || return 0
    b[$1]+=" $(run_ms pipe "$tree" "$1")"
    [ "$1" = "$cpus" ] && mem_pipe+=" $(($(cat "$work/tar.kib") + $(cat "$work/zstd.kib")))"
    return 0
  }
  for run in $(seq 1 "$runs"); do
    for t in 1 4 "$cpus"; do
      # Turn the order each run so that neither always runs on a warmer cache.
      if [ $((run % 2)) -eq 1 ]; then
        ours_run "$t"
        pipe_run "$t"
      else
        pipe_run "$t"
        ours_run "$t"
      fi
    done
    builds+=("$(run_ms build "$tree")")
  done
  local -A ms pm
  for t in 1 4 "$cpus"; do
    # shellcheck disable=SC2086
    ms[$t]=$(median ${a[$t]})
    say "$name, ours on $t thread(s): ms${a[$t]}"
    if [ -n "$havepipe" ]; then
      # shellcheck disable=SC2086
      pm[$t]=$(median ${b[$t]})
      say "$name, the pipe on $t thread(s): ms${b[$t]}"
    fi
  done
  local r
  if [ -n "$havepipe" ]; then
    r=$(paired "${a[$cpus]}" "${b[$cpus]}")
    row "packing $name: time vs tar | zstd -T$cpus -$level" "${ms[$cpus]} ms vs ${pm[$cpus]} ms (${r}x)" \
      "at most 1.0x the pipe" "$(at_most_yes "$r" 1.0)"
    local stream theirs
    stream=$(($(size "$work/ours.exe") - $(size "$bin/tessaly-sfx") - 24))
    theirs=$(size "$work/pipe.zst")
    row "packing $name: size vs the pipe" "$stream vs $theirs bytes ($(ratio "$stream" "$theirs")x)" \
      "no larger than the pipe's" "$([ "$stream" -le "$theirs" ] && echo yes || echo no)"
    local mo mp
    # shellcheck disable=SC2086
    mo=$(median $mem_ours)
    # shellcheck disable=SC2086
    mp=$(median $mem_pipe)
    r=$(paired "$mem_ours" "$mem_pipe")
    row "packing $name: peak memory vs the pipe, $cpus threads" "$((mo / 1024)) MiB vs $((mp / 1024)) MiB (${r}x)" \
      "at most 1.0x the pipe's" "$(at_most_yes "$r" 1.0)"
  else
    local skipped="skipped: not installed (GNU tar, zstd)"
    row "packing $name: time vs tar | zstd -T$cpus -$level" "$skipped" "at most 1.0x the pipe" "-"
    row "packing $name: size vs the pipe" "$skipped" "no larger than the pipe's" "-"
    row "packing $name: peak memory vs the pipe, $cpus threads" "$skipped" "at most 1.0x the pipe's" "-"
  fi
  r=$(paired "${a[1]}" "${a[$cpus]}")
  row "packing $name: 1 / 4 / $cpus threads" \
    "${ms[1]} / ${ms[4]} / ${ms[$cpus]} ms (${r}x faster on $cpus)" "$cpus threads at least 7x faster than one" \
    "$(awk -v r="$r" 'BEGIN { print (r >= 7) ? "yes" : "no" }')"
  if [ -n "$havepipe" ]; then
    row "packing $name: the pipe on 1 / 4 / $cpus threads" \
      "${pm[1]} / ${pm[4]} / ${pm[$cpus]} ms ($(paired "${b[1]}" "${b[$cpus]}")x faster on $cpus)" "-" "-"
    for t in 1 4; do
      r=$(paired "${a[$t]}" "${b[$t]}")
      row "packing $name: time vs the pipe, $t thread$([ "$t" = 1 ] || echo s)" "${ms[$t]} ms vs ${pm[$t]} ms (${r}x)" \
        "-" "-"
    done
  fi
  local bm
  bm=$(median "${builds[@]}")
  row "packing $name: package (build) vs disk archive" "$bm ms vs ${ms[$cpus]} ms ($(ratio "$bm" "${ms[$cpus]}")x)" \
    "-" "-"
}

for name in ${PIPE_TREES:-small share large tiny}; do
  tree_size "$name" >/dev/null || { say "no tree $name"; exit 2; }
  say "the $name tree"
  tree=$(tree_at "$name" "$work")
  made=$(tree_made "$tree")
  runs=$(tree_runs "$name")
  say "$name: $made, $runs runs of each on 1, 4 and $cpus threads"
  measure_tree "$name (${made%%,*})" "$tree" "$runs"
  rm -f "$work/ours.exe" "$work/pipe.zst" "$work/pkg.exe"
  if [ "$tree" = "$work/$name" ]; then remove_tree "$tree" && rm -f "$tree.made"; fi
done
