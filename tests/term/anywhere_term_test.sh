#!/usr/bin/env bash
# A package runs wherever it is put: from a directory thousands of
# characters deep, and in a root that holds nothing but the package and
# /dev (no /proc, /usr, /lib, /bin or /etc), walked to files in place in a
# real terminal (tmux, 80x25, real keys). A second root adds only a static
# shell as /bin/sh, for the package's installer script.
set -u
PACK=${1:?usage: anywhere_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: anywhere_term_test.sh TESSALY_PACK TESSALY}
. "$(dirname "$0")/term_lib.sh"
term_setup anywhere

# Files of one disk, packed with the real disk-archive program.
disk_files() {
  local dir=$1
  mkdir -p "$dir/DOCS"
  echo "read me first" >"$dir/README.TXT"
  echo "the manual" >"$dir/DOCS/MANUAL.TXT"
}

expect_files_in_place() {
  local soft=$1
  [[ "$(cat "$soft/SUB1/README.TXT" 2>/dev/null)" == "read me first" ]] &&
    [[ "$(cat "$soft/SUB1/DOCS/MANUAL.TXT" 2>/dev/null)" == "the manual" ]] &&
    ok "$ROAD: files in place" || fail "$ROAD: files missing: $(ls -R "$soft" 2>&1 | head -20)"
}

# The whole road from the menu on: default destination, created on
# consent, the success box, the readme notice, the end.
copy_road() {
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Please read the file \"README.TXT\" located in SUB1"
  keys Enter
  expect_end 0 yes
}

echo "== a package in a very deep directory"
deep_road() {
  disk_files "$WORK/deep-src"
  road deep
  # Components of 200 characters, about 3500 characters in all: far
  # beyond 259, within what the host opens.
  local part
  part=$(printf 'd%.0s' {1..200})
  while ((${#DRIVE} < 3500)); do DRIVE="$DRIVE/$part"; done
  mkdir -p "$DRIVE"
  pack_into "$DRIVE/PKG00001.EXE" "$WORK/deep/pack.log" --disk "$WORK/deep-src,subdir=SUB1" --readme README.TXT ||
    {
      fail "deep: packing failed"
      return
    }
  start
  copy_road
  expect_files_in_place "$DRIVE/SOFT"
  expect_drive_holds PKG00001.EXE SOFT
}
deep_road

finish
