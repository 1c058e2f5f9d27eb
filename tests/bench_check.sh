#!/usr/bin/env bash
# bench/peers.sh still runs and still prints every goal row: a smoke run on
# trees of a few hundred files, once with the peers installed and once with
# zstd and squashfs-tools hidden from it. Nothing is timed or judged by
# time here; the rows' shape is, and that the run leaves nothing behind.
set -u
SRC=${1:?usage: bench_check.sh SOURCE_DIR BIN_DIR}
BIN=${2:?usage: bench_check.sh SOURCE_DIR BIN_DIR}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-bench-check.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "bench_check: $*" >&2
  exit 1
}
for tool in zstd unsquashfs mksquashfs; do
  command -v "$tool" >/dev/null || { echo "$tool not installed: skipped"; exit 77; }
done
tar --version 2>/dev/null | grep -q 'GNU tar' || { echo "GNU tar not installed: skipped"; exit 77; }

# run NAME TREES: bench/peers.sh at the smoke scale on TREES, its rows in
# $tmp/NAME.rows; its own temporary directory must be gone afterwards.
run() {
  mkdir "$tmp/$1.tmp"
  TMPDIR="$tmp/$1.tmp" BENCH_QUICK=1 BENCH_TREES_ONLY=$2 "$SRC/bench/peers.sh" "$BIN" >"$tmp/$1.rows" 2>"$tmp/$1.log" ||
    { cat "$tmp/$1.log" >&2; fail "$1: bench/peers.sh failed"; }
  [ -z "$(ls -A "$tmp/$1.tmp")" ] || fail "$1: left behind: $(ls -A "$tmp/$1.tmp")"
  awk -F'\t' 'NF != 4 { exit 1 }' "$tmp/$1.rows" || fail "$1: a row without four fields: $(cat "$tmp/$1.rows")"
}
# goal ROWS FIGURE MET: the row FIGURE (a pattern) is there with a goal, and
# its Met column matches MET.
goal() {
  local line
  line=$(grep -E "^$2"$'\t' "$1") || fail "no row '$2' in: $(cat "$1")"
  [ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "more than one row '$2'"
  [[ $(cut -f3 <<<"$line") != - ]] || fail "the row '$2' has no goal"
  [[ $(cut -f4 <<<"$line") =~ ^($3)$ ]] || fail "the row '$2' is not marked $3: $line"
}

run all "small share large tiny"
for tree in "small \(200 files\)" "share \(116 files\)" "large \(3 files\)" "tiny \(2000 files\)"; do
  for figure in "packing $tree: time vs tar \| zstd -T$(nproc) -7" "packing $tree: size vs the pipe" \
    "packing $tree: peak memory vs the pipe, $(nproc) threads" "packing $tree: 1 / 4 / $(nproc) threads" \
    "unpacking $tree: tessaly-sfx vs unsquashfs, to /dev/null" \
    "unpacking $tree: tessaly-sfx vs the floor on $(nproc) threads" \
    "unpacking $tree: tessaly-sfx on a terminal vs to /dev/null"; do
    goal "$tmp/all.rows" "$figure" "yes|no"
  done
done
grep -q 'failed\|skipped' "$tmp/all.rows" && fail "a part failed or was skipped: $(cat "$tmp/all.rows")"

# Without zstd (so without the pipe and tar --zstd) and squashfs-tools: the
# rows of those peers say so and carry no verdict; ours are still measured.
mkdir "$tmp/path"
for dir in /usr/local/bin /usr/bin /bin; do
  for tool in "$dir"/*; do
    name=${tool##*/}
    case $name in zstd | unsquashfs | mksquashfs) continue ;; esac
    [ -e "$tmp/path/$name" ] || ln -s "$tool" "$tmp/path/$name"
  done
done
PATH="$tmp/path" run bare small
tree="small \(200 files\)"
goal "$tmp/bare.rows" "packing $tree: time vs tar \| zstd -T$(nproc) -7" "-"
goal "$tmp/bare.rows" "unpacking $tree: tessaly-sfx vs unsquashfs, to /dev/null" "-"
goal "$tmp/bare.rows" "packing $tree: 1 / 4 / $(nproc) threads" "yes|no"
goal "$tmp/bare.rows" "unpacking $tree: tessaly-sfx vs the floor on $(nproc) threads" "yes|no"
[ "$(grep -c $'\tskipped: not installed' "$tmp/bare.rows")" -eq 5 ] ||
  fail "not every row of a missing peer says so: $(cat "$tmp/bare.rows")"
exit 0
