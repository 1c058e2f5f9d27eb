#!/usr/bin/env bash
# Where users start a package: on a kernel without the calls newer than
# Linux 3.10 (answered with ENOSYS, and with EPERM as a container's filter
# does), from a current drive mounted noexec or read-only, after a run that
# was killed outright, and with a damaged disk whose reason the box shows.
set -u
PACK=${1:?usage: where_term_test.sh TESSALY_PACK TESSALY OLD_KERNEL}
PROG=${2:?usage: where_term_test.sh TESSALY_PACK TESSALY OLD_KERNEL}
OLDK=${3:?usage: where_term_test.sh TESSALY_PACK TESSALY OLD_KERNEL}
. "$(dirname "$0")/term_lib.sh"
term_setup where
OLDK=$(realpath "$OLDK")

# Two diskettes packed from directories with the real disk-archive program.
two_disks() {
  local src="$WORK/src"
  if [ ! -d "$src" ]; then
    mkdir -p "$src/disk1/BIN" "$src/disk2/DATA"
    echo "read me" >"$src/disk1/README.TXT"
    printf '#!/bin/sh\necho tool\n' >"$src/disk1/BIN/TOOL"
    chmod 750 "$src/disk1/BIN/TOOL"
    seq 1 5000 >"$src/disk2/DATA/NUMBERS.TXT"
  fi
  pack "$1" --readme README.TXT --disk "$src/disk1,subdir=DISK1" --disk "$src/disk2,subdir=DISK2"
}

# The files of both disks under the road's destination.
expect_files_in() {
  local dest=$1
  [[ "$(cat "$dest/DISK1/README.TXT" 2>/dev/null)" == "read me" && -x "$dest/DISK1/BIN/TOOL" &&
    "$(seq 1 5000)" == "$(cat "$dest/DISK2/DATA/NUMBERS.TXT" 2>/dev/null)" ]] &&
    ok "$ROAD: both disks' files in place" || fail "$ROAD: files missing: $(ls -R "$dest" 2>&1 | head -20)"
}

# The whole road under the filter: every disk archive starts and unpacks.
old_kernel_road() {
  local err=$1
  two_disks "old-$err" || return
  START_WRAP="$OLDK $err"
  start
  START_WRAP=""
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Please read the file \"README.TXT\" located in DISK1"
  keys Enter
  expect_end 0 yes
  expect_files_in "$DRIVE/SOFT"
  expect_drive_holds PKG00001.EXE SOFT
}

old_kernel_road ENOSYS
old_kernel_road EPERM
finish
