#!/usr/bin/env bash
# Unpacking speed of a disk archive: tessaly-sfx against bsdtar on the very
# same archive stream, side by side in one run, alternating, median of N.
#
#   bench/sfx.sh BIN_DIR          # BIN_DIR holds tessaly-sfx and tessaly-pack
#   SFX_RUNS=9 SFX_MB=200 bench/sfx.sh build-release/bin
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
megabytes=${SFX_MB:-160}
level=${SFX_LEVEL:-9}
say() { printf 'sfx bench: %s\n' "$*" >&2; }

command -v bsdtar >/dev/null || { say "bsdtar is not installed"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-sfx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A tree like a package: many small text files, some large text files and
# some bytes that do not compress.
files="$work/files"
mkdir -p "$files/docs" "$files/lib" "$files/data"
text_files=$((megabytes / 4))
for i in $(seq 1 "$text_files"); do
  seq -f "line %g of a text file that compresses well, like source code and manuals do" 1 24000 \
    >"$files/docs/text$i.txt"
done
for i in $(seq 1 1500); do
  printf 'small file %d\n' "$i" >"$files/lib/small$i.cfg"
done
blobs=$((megabytes / 16))
for i in $(seq 1 "$blobs"); do
  head -c $((8 << 20)) /dev/urandom >"$files/data/blob$i.bin"
done
say "packing $(du -sh "$files" | cut -f1) in $(find "$files" -type f | wc -l) files (zstd level $level)"
"$bin/tessaly-pack" disk "$files" -o "$work/DISK.EXE" --level "$level"

# The archive stream alone, for bsdtar: it ends where the 24-byte trailer
# begins, and its length is the trailer's first 8 bytes.
size=$(stat -c %s "$work/DISK.EXE")
length=$(tail -c 24 "$work/DISK.EXE" | od -An -t u8 -N 8 | tr -d ' ')
tail -c $((length + 24)) "$work/DISK.EXE" | head -c "$length" >"$work/stream.tar.zst"
say "archive stream $length bytes of a $size-byte disk archive"

now() { date +%s%N; }
ours=()
theirs=()
for run in $(seq 1 "$runs"); do
  for who in ours theirs; do
    # Alternate the order so that neither always runs on a warmer cache.
    if [ $((run % 2)) -eq 0 ]; then who=$([ "$who" = ours ] && echo theirs || echo ours); fi
    rm -rf "$work/dest"
    mkdir "$work/dest"
    start=$(now)
    if [ "$who" = ours ]; then
      "$work/DISK.EXE" -d -o "$work/dest" >/dev/null
    else
      bsdtar -xf "$work/stream.tar.zst" -C "$work/dest"
    fi
    end=$(now)
    ms=$(((end - start) / 1000000))
    if [ "$who" = ours ]; then ours+=("$ms"); else theirs+=("$ms"); fi
  done
done

# Both give the same tree.
rm -rf "$work/dest" "$work/check"
mkdir "$work/dest" "$work/check"
"$work/DISK.EXE" -d -o "$work/dest" >/dev/null
bsdtar -xf "$work/stream.tar.zst" -C "$work/check"
diff -r "$work/dest" "$work/check" >/dev/null || { say "the two unpacked trees differ"; exit 1; }

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
o=$(median "${ours[@]}")
t=$(median "${theirs[@]}")
say "tessaly-sfx ms: ${ours[*]}"
say "bsdtar ms:      ${theirs[*]}"
met=no
[ "$o" -le "$t" ] && met=yes
printf '%s\t%s\t%s\t%s\n' "disk archive unpack, bsdtar (median of $runs)" "$t ms" "-" "-"
printf '%s\t%s\t%s\t%s\n' "disk archive unpack, tessaly-sfx (median of $runs)" "$o ms" "at most bsdtar's" "$met"
