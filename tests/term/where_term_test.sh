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

# The current drive a fresh tmpfs mounted with OPTIONS in a private mount
# namespace, the package on another directory (started by its path), the
# destination on drive D:, the working directory's places in TMPDIR.
mounted_drive_road() {
  local name=$1 options=$2
  two_disks "$name" || return
  local pkgdir="$WORK/$ROAD/pkg" cur="$WORK/$ROAD/cur" dest="$WORK/$ROAD/dest" tmp="$WORK/$ROAD/tmp"
  mkdir -p "$pkgdir" "$cur" "$dest" "$tmp"
  mv "$DRIVE/PKG00001.EXE" "$pkgdir/"
  chmod 1777 "$tmp"
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  T new-session -d -s road -x 80 -y 25 \
    "unshare -m --propagation private sh -c 'mount -t tmpfs -o $options none \"\$1\" && cd \"\$1\" && \
env LANG=C.UTF-8 TMPDIR=\"\$2\" TESSALY_DRIVES=\"C=\$1;D=\$3\" \"\$4\"; echo \"EXIT=\$?\" > \"\$5/exit\"; \
ls -A > \"\$5/cur.ls\"; grep \" \$1 \" /proc/self/mountinfo > \"\$5/cur.mount\"' road '$cur' '$tmp' '$dest' \
'$pkgdir/PKG00001.EXE' '$WORK/$ROAD'; stty -a > '$WORK/$ROAD/stty'; exec sleep 600"
  T set -g window-size manual 2>/dev/null
  opening
  keys Enter
  destination 'D:\SOFT'
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Please read the file \"README.TXT\" located in DISK1"
  keys Enter
  expect_code 0
  expect_normal_tty
  grep -q "$options" "$WORK/$ROAD/cur.mount" 2>/dev/null && ok "$ROAD: the current drive was a $options tmpfs" ||
    fail "$ROAD: the current drive was not mounted $options: $(cat "$WORK/$ROAD/cur.mount" 2>/dev/null)"
  expect_files_in "$dest/SOFT"
  [[ -f "$WORK/$ROAD/cur.ls" && ! -s "$WORK/$ROAD/cur.ls" ]] && ok "$ROAD: nothing left on the current drive" ||
    fail "$ROAD: left on the current drive: $(cat "$WORK/$ROAD/cur.ls" 2>/dev/null)"
  [[ -z "$(ls -A "$tmp")" ]] && ok "$ROAD: nothing left in TMPDIR" || fail "$ROAD: left in TMPDIR: $(ls -A "$tmp")"
  [[ "$(ls -A "$dest")" == SOFT && "$(ls -A "$pkgdir")" == PKG00001.EXE ]] &&
    ok "$ROAD: nothing else on the other drives" || fail "$ROAD: other drives hold $(ls -A "$dest" "$pkgdir")"
}

# Killed outright at the destination entry, the run leaves its working
# directory; the next run removes it and leaves nothing either.
killed_road() {
  two_disks killed || return
  killed_at_destination
  # A directory of that form without the mark is not a run's: left alone.
  mkdir -m 700 "$DRIVE/~TMP0001"
  echo "kept" >"$DRIVE/~TMP0001/KEEP.TXT"
  rm -f "$WORK/$ROAD/exit" "$WORK/$ROAD/pid"
  start
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Please read the file"
  keys Enter
  expect_code 0
  expect_files_in "$DRIVE/SOFT"
  [[ "$(cat "$DRIVE/~TMP0001/KEEP.TXT" 2>/dev/null)" == kept ]] && ok "killed: an unmarked ~TMP directory kept" ||
    fail "killed: the unmarked ~TMP0001 was touched"
  rm -r "$DRIVE/~TMP0001"
  expect_drive_holds PKG00001.EXE SOFT
}

# Disk 2's archive damaged inside the package: its box tells the reason
# the archive gave.
damaged_road() {
  road damaged
  local src="$WORK/damaged-src"
  mkdir -p "$src/disk1" "$src/disk2"
  echo "one" >"$src/disk1/ONE.TXT"
  head -c 200000 /dev/urandom >"$src/disk2/TWO.BIN"
  "$PACK" disk "$src/disk2" -o "$WORK/damaged/DISK2.EXE" >"$WORK/damaged/disk.log" 2>&1 ||
    fail "damaged: the disk archive was not built: $(cat "$WORK/damaged/disk.log")"
  # One byte of the stream turned over, well inside it.
  local size at
  size=$(stat -c %s "$WORK/damaged/DISK2.EXE")
  at=$((size - 100000))
  local byte
  cp "$WORK/damaged/DISK2.EXE" "$WORK/damaged/DISK2.ORIG"
  byte=$(od -An -tu1 -j "$at" -N1 "$WORK/damaged/DISK2.EXE")
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' $((255 ^ byte)))" | dd of="$WORK/damaged/DISK2.EXE" bs=1 seek="$at" conv=notrunc 2>/dev/null
  cmp -s "$WORK/damaged/DISK2.EXE" "$WORK/damaged/DISK2.ORIG" && fail "damaged: the disk archive is unchanged"
  pack_into "$DRIVE/PKG00001.EXE" "$WORK/damaged/pack.log" --disk "$src/disk1,subdir=DISK1" \
    --disk "$WORK/damaged/DISK2.EXE,subdir=DISK2" || {
    fail "damaged: packing failed"
    return
  }
  start
  opening_to_copy
  expect_screen "An error occured during the file extraction."
  expect_screen "Check that your system has enough disk space."
  # The archive names itself by the path it was started by.
  expect_screen "~TMP0000/DISK2.EXE: damaged archi"
  local box reason
  box=$(row_of "Check that your system has enough disk space.")
  reason=$(row_of "~TMP0000/DISK2.EXE: damaged archi")
  ((reason == box + 1)) && ok "damaged: the reason on the line below the box's text" ||
    fail "damaged: the reason on row $reason, the box's text on $box"
  keys Enter
  # Esc goes once the box has gone: the entry drops keys typed before it.
  expect_gone "An error occured during the file extraction."
  expect_screen "Enter full path of location"
  exit_from_destination
}

old_kernel_road ENOSYS
old_kernel_road EPERM
killed_road
damaged_road
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "noexec and read-only drive roads skipped: they need root and unshare -m (private tmpfs mounts)"
else
  mounted_drive_road noexec noexec
  mounted_drive_road read-only ro
fi
finish
