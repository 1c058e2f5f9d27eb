#!/usr/bin/env bash
# Packing and unpacking against their peers on one set of trees: each tree
# made once by bench_trees in a temporary directory, packed by
# bench/pipe.sh (against tar | zstd) and unpacked by bench/sfx.sh (against
# unsquashfs, GNU tar and the floor), then removed before the next is made
# (the large and the tiny trees take gigabytes):
#   small  100,000 text files of 1-8 KB in 2,000 directories
#   share  a /usr/share-like tree of 58,000 files
#   large  three files of 1 GiB
#   tiny   1,000,000 files of 1-64 bytes
#
#   bench/peers.sh BIN_DIR   # tessaly-pack, tessaly, tessaly-sfx and the bench_ programs
#   BENCH_SCALE=0.05 BENCH_N=5 bench/peers.sh build-release/bin
#   BENCH_QUICK=1 bench/peers.sh build/bin       # a smoke run of a few seconds
#   BENCH_TREES_ONLY="small large" bench/peers.sh build-release/bin
#
# Prints rows "figure<TAB>value<TAB>goal<TAB>met" (the format of bench/run)
# on standard output and progress on standard error; a part that fails
# leaves a row saying so and the exit status 1.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BIN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say() { printf 'peers bench: %s\n' "$*" >&2; }
. "$here/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-peers-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/trees"
export BENCH_TREES="$work/trees"

status=0
for name in ${BENCH_TREES_ONLY:-small share large tiny}; do
  size=$(tree_size "$name") || { say "no tree $name (small, share, large, tiny)"; exit 2; }
  say "making the $name tree ($size)"
  "$bin/bench_trees" "$name" "$BENCH_TREES/$name" "$size" >"$BENCH_TREES/$name.made"
  say "$name: $(cat "$BENCH_TREES/$name.made")"
  PIPE_TREES=$name "$here/pipe.sh" "$bin" || { row "packing $name" "failed (exit status $?)" "-" "no" && status=1; }
  UNPACK_TREES=$name "$here/sfx.sh" "$bin" || { row "unpacking $name" "failed (exit status $?)" "-" "no" && status=1; }
  remove_tree "$BENCH_TREES/$name"
  rm -f "$BENCH_TREES/$name.made"
done
exit "$status"
