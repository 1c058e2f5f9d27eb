#!/usr/bin/env bash
# Packing against the pipe a publisher would reach for: tessaly-pack disk
# against tar -cf - | zstd -T<n> -<level> at the packer's level, on three
# trees made here (bench_trees: the same bytes on every machine, nothing
# taken from it):
#   small  100,000 text files of 1-8 KB in 2,000 directories
#   share  a /usr/share-like tree of 30,000 files: compressed manual pages,
#          documentation, translations, icons, data tables, links
#   large  three files of 256 MiB: a log, records, a compressed blob
# Each figure is the median of PIPE_RUNS runs (default 3), ours and the
# pipe's run one after the other in alternating order, on a warm cache;
# ratios are ours over the pipe's. Rows: the time with every processor,
# the sizes (our archive's compressed stream, without the disk-archive
# program in front of it, against the pipe's output), the peak resident
# size (the pipe's is tar's and zstd's together), the 1/4/N-thread curve
# of both, and a package (build) against the disk archive alone.
#
#   bench/pipe.sh BIN_DIR      # tessaly-pack, tessaly, tessaly-sfx, bench_peak, bench_trees
#   PIPE_RUNS=5 PIPE_SMALL=100000 PIPE_SHARE=30000 PIPE_LARGE_MIB=256 bench/pipe.sh build-release/bin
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
runs=${PIPE_RUNS:-3}
level=7 # the packer's default level
cpus=$(nproc)
say() { printf 'pipe bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-pipe-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$1"; }
yes_if() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v <= limit) ? "yes" : "no" }'; }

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

# measure NAME TREE: every row of one tree.
measure_tree() {
  local name=$1 tree=$2 t run
  local -A a b
  local mem_ours=() mem_pipe=() builds=()
  for run in $(seq 1 "$runs"); do
    for t in 1 4 "$cpus"; do
      # Alternate the order so that neither always runs on a warmer cache.
      if [ $((run % 2)) -eq 1 ]; then
        a[$t]+=" $(run_ms ours "$tree" "$t")"
        [ "$t" = "$cpus" ] && mem_ours+=("$(cat "$work/ours.kib")")
        b[$t]+=" $(run_ms pipe "$tree" "$t")"
        [ "$t" = "$cpus" ] && mem_pipe+=("$(($(cat "$work/tar.kib") + $(cat "$work/zstd.kib")))")
      else
        b[$t]+=" $(run_ms pipe "$tree" "$t")"
        [ "$t" = "$cpus" ] && mem_pipe+=("$(($(cat "$work/tar.kib") + $(cat "$work/zstd.kib")))")
        a[$t]+=" $(run_ms ours "$tree" "$t")"
        [ "$t" = "$cpus" ] && mem_ours+=("$(cat "$work/ours.kib")")
      fi
    done
    builds+=("$(run_ms build "$tree")")
  done
  local -A ms pm
  for t in 1 4 "$cpus"; do
    # shellcheck disable=SC2086
    ms[$t]=$(median ${a[$t]})
    # shellcheck disable=SC2086
    pm[$t]=$(median ${b[$t]})
  done
  local r
  r=$(ratio "${ms[$cpus]}" "${pm[$cpus]}")
  row "packing $name: time vs tar | zstd -T$cpus -$level" "${ms[$cpus]} ms vs ${pm[$cpus]} ms ($r)" \
    "at most 1.0" "$(yes_if "$r" 1.0)"
  local stream theirs
  stream=$(($(size "$work/ours.exe") - $(size "$bin/tessaly-sfx") - 24))
  theirs=$(size "$work/pipe.zst")
  row "packing $name: size vs the pipe" "$stream vs $theirs bytes ($(ratio "$stream" "$theirs"))" \
    "no larger" "$([ "$stream" -le "$theirs" ] && echo yes || echo no)"
  local mo mp
  mo=$(median "${mem_ours[@]}")
  mp=$(median "${mem_pipe[@]}")
  r=$(ratio "$mo" "$mp")
  row "packing $name: peak memory vs the pipe, $cpus threads" "$((mo / 1024)) MiB vs $((mp / 1024)) MiB ($r)" \
    "at most the pipe's" "$(yes_if "$r" 1.0)"
  r=$(ratio "${ms[1]}" "${ms[$cpus]}")
  row "packing $name: 1 / 4 / $cpus threads" \
    "${ms[1]} / ${ms[4]} / ${ms[$cpus]} ms ($r times faster on $cpus)" "$cpus threads at least 7 times faster than one" \
    "$(awk -v r="$r" 'BEGIN { print (r >= 7) ? "yes" : "no" }')"
  row "packing $name: the pipe on 1 / 4 / $cpus threads" \
    "${pm[1]} / ${pm[4]} / ${pm[$cpus]} ms ($(ratio "${pm[1]}" "${pm[$cpus]}") times faster on $cpus)" "-" "-"
  for t in 1 4; do
    r=$(ratio "${ms[$t]}" "${pm[$t]}")
    row "packing $name: time vs the pipe, $t thread$([ "$t" = 1 ] || echo s)" "${ms[$t]} ms vs ${pm[$t]} ms ($r)" \
      "-" "-"
  done
  local bm
  bm=$(median "${builds[@]}")
  row "packing $name: package (build) vs disk archive" "$bm ms vs ${ms[$cpus]} ms ($(ratio "$bm" "${ms[$cpus]}"))" \
    "-" "-"
}

say "making the trees"
"$bin/bench_trees" small "$work/small" "${PIPE_SMALL:-100000}" >"$work/small.made"
"$bin/bench_trees" share "$work/share" "${PIPE_SHARE:-30000}" >"$work/share.made"
"$bin/bench_trees" large "$work/large" "${PIPE_LARGE_MIB:-256}" >"$work/large.made"
for tree in small share large; do
  say "$tree: $(cat "$work/$tree.made"), $runs runs of each on 1, 4 and $cpus threads"
  measure_tree "$tree ($(cut -d, -f1 "$work/$tree.made"))" "$work/$tree"
  rm -f "$work/ours.exe" "$work/pipe.zst" "$work/pkg.exe"
done
