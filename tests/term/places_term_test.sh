#!/usr/bin/env bash
# The places a run writes: a current drive that fills part way while the
# archives are written (the working directory moves to TMPDIR), every
# working-directory name of the drive taken in another case, a run that
# ends at the menu after one that was killed (the dead run's directory
# goes), the error output of an archive that runs when the program is
# ended by a signal, and a destination whose file system holds no links.
set -u
PACK=${1:?usage: places_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: places_term_test.sh TESSALY_PACK TESSALY}
. "$(dirname "$0")/term_lib.sh"
term_setup places

# Mounts need root and a private mount namespace.
can_mount() { [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; }

# Starts the road's package PKG (a path) in a private mount namespace where
# SETUP (shell words, run with the road's directory as $1) has mounted
# what it needs; the current drive C: is $1/cur, D: is $1/dest, TMPDIR
# $1/tmp. The exit code goes to .../exit, the current drive's and TMPDIR's
# entries after the run to cur.ls and tmp.ls, what D: holds then to
# dest.tar; TEARDOWN (shell words) runs last.
start_mounted() {
  local setup=$1 pkg=$2 teardown=${3:-true}
  mkdir -p "$WORK/$ROAD/cur" "$WORK/$ROAD/dest" "$WORK/$ROAD/tmp"
  chmod 1777 "$WORK/$ROAD/tmp"
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  rm -f "$WORK/$ROAD/exit"
  T new-session -d -s road -x 80 -y 25 \
    "unshare -m --propagation private sh -c '$setup && cd \"\$1/cur\" && \
env LANG=C.UTF-8 TMPDIR=\"\$1/tmp\" TESSALY_DRIVES=\"C=\$1/cur;D=\$1/dest\" \"\$2\"; echo \"EXIT=\$?\" > \"\$1/exit\"; \
ls -A \"\$1/cur\" > \"\$1/cur.ls\"; ls -A \"\$1/tmp\" > \"\$1/tmp.ls\"; \
tar -C \"\$1/dest\" -cf \"\$1/dest.tar\" .; $teardown' road '$WORK/$ROAD' '$pkg'; \
stty -a > '$WORK/$ROAD/stty'; exec sleep 600"
  T set -g window-size manual 2>/dev/null
}

# From the start: the copy into D:\SOFT, made, and the end with exit code 0.
copy_to_d() {
  opening
  keys Enter
  destination 'D:\SOFT'
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_code 0
}

# The current drive a tmpfs with room for the first disk's archive but not
# for the second's: the archives are written again in TMPDIR, the copy
# goes through, and nothing is left on the drive or in TMPDIR.
part_full_road() {
  road part-full
  local src="$WORK/part-full/src"
  mkdir -p "$src/disk1" "$src/disk2"
  # Not compressible: each archive is larger than the data in it.
  head -c 1000000 /dev/urandom >"$src/disk1/ONE.BIN"
  head -c 1000000 /dev/urandom >"$src/disk2/TWO.BIN"
  mkdir -p "$WORK/part-full/pkg"
  pack_into "$WORK/part-full/pkg/PKG00001.EXE" "$WORK/part-full/pack.log" --disk "$src/disk1,subdir=DISK1" \
    --disk "$src/disk2,subdir=DISK2" || {
    fail "part-full: packing failed"
    return
  }
  start_mounted 'mount -t tmpfs -o size=1600k,mode=0755 none "$1/cur"' "$WORK/part-full/pkg/PKG00001.EXE"
  copy_to_d
  expect_normal_tty
  cmp -s "$src/disk1/ONE.BIN" "$WORK/part-full/dest/SOFT/DISK1/ONE.BIN" &&
    cmp -s "$src/disk2/TWO.BIN" "$WORK/part-full/dest/SOFT/DISK2/TWO.BIN" &&
    ok "part-full: both disks unpacked" || fail "part-full: files missing: $(ls -R "$WORK/part-full/dest")"
  [[ -f "$WORK/part-full/cur.ls" && ! -s "$WORK/part-full/cur.ls" ]] && ok "part-full: nothing left on the drive" ||
    fail "part-full: left on the drive: $(cat "$WORK/part-full/cur.ls" 2>/dev/null)"
  [[ -f "$WORK/part-full/tmp.ls" && ! -s "$WORK/part-full/tmp.ls" ]] && ok "part-full: nothing left in TMPDIR" ||
    fail "part-full: left in TMPDIR: $(cat "$WORK/part-full/tmp.ls" 2>/dev/null)"
}

# Every working-directory name of the drive taken, in another letter case
# (which counts on a drive): the working directory is made in TMPDIR, and
# nothing is left there at the end.
taken_road() {
  waiting_disk taken || return
  (cd "$DRIVE" && seq -f '~tmp%04g' 0 10000 | xargs touch)
  mkdir -m 700 "$WORK/taken/tmp"
  start_to_destination_in_tmpdir "$WORK/taken/tmp"
  exit_from_destination
  [[ -z "$(ls -A "$WORK/taken/tmp")" ]] && ok "taken: nothing left in TMPDIR" ||
    fail "taken: left in TMPDIR: $(ls -A "$WORK/taken/tmp")"
  [[ "$(ls -A "$DRIVE" | grep -c '^~tmp')" == 10001 ]] && ok "taken: the drive's names untouched" ||
    fail "taken: the drive's names changed"
}

# A script disk that marks that it runs, tells something on its standard
# error and waits.
waiting_disk() {
  cat >"$WORK/$1.sh" <<EOF
#!/bin/sh
echo "archive one: a complaint kept for the end" >&2
: > '$WORK/$1.running'
exec sleep 60
EOF
  chmod 755 "$WORK/$1.sh"
  pack "$1" --disk "$WORK/$1.sh,name=DISK1.EXE"
}

# Killed outright at the destination entry, a run leaves its working
# directory; the next run, ended at the menu, removes it at its end, and
# leaves an unmarked directory of that form alone.
killed_then_menu_road() {
  waiting_disk killed || return
  killed_at_destination
  mkdir -m 700 "$DRIVE/~TMP0001"
  echo "kept" >"$DRIVE/~TMP0001/KEEP.TXT"
  start
  opening
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
  expect_code 0
  [[ ! -e "$DRIVE/~TMP0000" ]] && ok "killed: the dead run's directory gone" ||
    fail "killed: the dead run's directory stayed: $(ls -A "$DRIVE")"
  [[ "$(cat "$DRIVE/~TMP0001/KEEP.TXT" 2>/dev/null)" == kept ]] && ok "killed: an unmarked ~TMP directory kept" ||
    fail "killed: the unmarked ~TMP0001 was touched"
  rm -r "$DRIVE/~TMP0001"
  expect_drive_holds PKG00001.EXE
}

# Ended by SIGTERM while an archive runs: what the archive wrote to its
# standard error reaches the terminal after the end.
signal_errors_road() {
  waiting_disk signalled || return
  start
  opening_to_copy
  if wait_until test -e "$WORK/signalled.running"; then ok "signalled: the archive runs"; else
    fail "signalled: the archive never ran"
    return
  fi
  kill -TERM "$(program_pid)"
  expect_code 143
  expect_screen "archive one: a complaint kept for the end"
  expect_normal_tty
  expect_no_workdir
}

# A destination on a FAT file system (a loop-mounted image, or where the
# kernel has no FAT driver, the same image through FUSE), for a disk with a
# hard link and a symbolic link: the hard link is laid as a copy of its
# file, the symbolic link is named on the error output and left out, and
# the copy goes through.
fat_road() {
  road fat
  local src="$WORK/fat/src"
  mkdir -p "$src/BIN" "$WORK/fat/pkg"
  echo "the file" >"$src/BIN/FILE.TXT"
  ln "$src/BIN/FILE.TXT" "$src/BIN/HARD.TXT"
  ln -s FILE.TXT "$src/BIN/LINK.TXT"
  echo "read me" >"$src/README.TXT"
  pack_into "$WORK/fat/pkg/PKG00001.EXE" "$WORK/fat/pack.log" --disk "$src,subdir=DISK1" || {
    fail "fat: packing failed"
    return
  }
  truncate -s 16M "$WORK/fat/fat.img"
  mkfs.vfat "$WORK/fat/fat.img" >/dev/null
  mkdir -p "$WORK/fat/dest"
  start_mounted 'mount -o loop "$1/fat.img" "$1/dest" 2>/dev/null || fusefat -o rw+ "$1/fat.img" "$1/dest" >/dev/null 2>&1' \
    "$WORK/fat/pkg/PKG00001.EXE" 'umount "$1/dest"'
  copy_to_d
  expect_screen "BIN/LINK.TXT: not made"
  expect_normal_tty
  local got="$WORK/fat/got"
  mkdir -p "$got"
  tar -C "$got" -xf "$WORK/fat/dest.tar" 2>/dev/null
  [[ "$(cat "$got/SOFT/DISK1/BIN/HARD.TXT" 2>/dev/null)" == "the file" &&
    "$(cat "$got/SOFT/DISK1/BIN/FILE.TXT" 2>/dev/null)" == "the file" &&
    "$(cat "$got/SOFT/DISK1/README.TXT" 2>/dev/null)" == "read me" ]] &&
    ok "fat: the files and the hard link's copy laid" || fail "fat: D: holds $(tar -tvf "$WORK/fat/dest.tar")"
  [[ ! -e "$got/SOFT/DISK1/BIN/LINK.TXT" && ! -L "$got/SOFT/DISK1/BIN/LINK.TXT" ]] &&
    ok "fat: no symbolic link" || fail "fat: a symbolic link on D:"
  [[ -f "$WORK/fat/cur.ls" && ! -s "$WORK/fat/cur.ls" && -f "$WORK/fat/tmp.ls" && ! -s "$WORK/fat/tmp.ls" ]] &&
    ok "fat: nothing left on the current drive or in TMPDIR" || fail "fat: left: $(cat "$WORK/fat/"*.ls)"
}

fat_road_if_mountable() {
  if ! can_mount; then
    echo "the FAT destination road skipped: it needs root and unshare -m"
  elif ! command -v mkfs.vfat >/dev/null || ! { [ -e /dev/loop-control ] || command -v fusefat >/dev/null; }; then
    echo "the FAT destination road skipped: it needs mkfs.vfat and a loop device or fusefat"
  else
    fat_road
  fi
}

part_full_road_if_mountable() {
  if can_mount; then part_full_road; else echo "the part-full drive road skipped: it needs root and unshare -m"; fi
}

part_full_road_if_mountable
fat_road_if_mountable
killed_then_menu_road
taken_road
signal_errors_road
finish
