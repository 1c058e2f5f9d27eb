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

# --- Empty roots ------------------------------------------------------------
# The pane's command enters the root: a private mount namespace gets /dev
# bound in, then chroot starts the package with nothing but TERM and LANG
# in its environment (no locale or terminal description on disk). The tmux
# server and the checks stay outside.
empty_roots_possible() {
  if [ "$(id -u)" != 0 ]; then
    echo "empty-root roads skipped: they need root (unshare -m, mount, chroot)"
    return 1
  fi
  if ! command -v unshare >/dev/null 2>&1 || ! unshare -m --propagation private true 2>/dev/null; then
    echo "empty-root roads skipped: unshare -m is not available here"
    return 1
  fi
  # A sanitizer build links dynamically: its programs need the loader and
  # libraries that an empty root does not have.
  local program
  for program in "$PROG" "$(dirname "$PROG")/tessaly-sfx"; do
    if readelf -lW "$program" 2>/dev/null | grep -q INTERP; then
      echo "empty-root roads skipped: $(basename "$program") is a dynamic program in this build"
      return 1
    fi
  done
  CHROOT=$(command -v chroot) || {
    echo "empty-root roads skipped: no chroot"
    return 1
  }
}

# Nothing may stay mounted below $WORK once the roads are done: refuse to
# remove a tree that still has a mount in it.
cleanup_unless_mounted() {
  if grep -qF " $WORK/" /proc/self/mountinfo 2>/dev/null; then
    echo "FAIL: a mount is left below $WORK; it is not removed"
    T kill-server >/dev/null 2>&1
    exit 1
  fi
  term_cleanup
}
trap cleanup_unless_mounted EXIT

# A road whose drive is a new root holding the package and an empty dev/.
root_road() {
  pack "$@" && mkdir "$DRIVE/dev"
}

start_in_root() {
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  T new-session -d -s road -x 80 -y 25 \
    "unshare -m --propagation private sh -c 'mount --rbind /dev \"\$1/dev\" && \
exec env -i TERM=xterm-256color LANG=C.UTF-8 \"\$2\" \"\$1\" /PKG00001.EXE' root '$DRIVE' '$CHROOT'; \
echo \"EXIT=\$?\" > '$WORK/$ROAD/exit'; stty -a > '$WORK/$ROAD/stty'; exec sleep 600"
  T set -g window-size manual 2>/dev/null
}

empty_root_road() {
  disk_files "$WORK/empty-src"
  root_road empty --disk "$WORK/empty-src,subdir=SUB1" --readme README.TXT || return
  start_in_root
  # No locale files: UTF-8 is told from LANG, so the frame is drawn in
  # box-drawing characters.
  expect_screen "╔════"
  copy_road
  expect_files_in_place "$DRIVE/SOFT"
  [[ -z "$(ls -A "$DRIVE/dev")" ]] && ok "empty: /dev was bound in the road's namespace only" ||
    fail "empty: dev/ of the root is not empty afterwards"
  expect_drive_holds PKG00001.EXE SOFT dev
}

# The same with a static shell as /bin/sh: the installer script on disk 1
# starts in place of the program.
shell_root_road() {
  local src="$WORK/shell-src"
  disk_files "$src"
  cat >"$src/INSTALL" <<'EOS'
#!/bin/sh
echo "INSTALLER STARTED as $0"
echo installed > "${0%/*}/INSTALLED"
exit 7
EOS
  chmod 755 "$src/INSTALL"
  root_road shell --disk "$src,subdir=SUB1" --installer INSTALL --readme README.TXT || return
  mkdir "$DRIVE/bin"
  cp "$BUSYBOX" "$DRIVE/bin/sh"
  start_in_root
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Do you want to install Sample Suite now?"
  keys Enter
  expect_screen "INSTALLER STARTED as "
  expect_end 7 no
  expect_files_in_place "$DRIVE/SOFT"
  [[ "$(cat "$DRIVE/SOFT/SUB1/INSTALLED" 2>/dev/null)" == installed ]] &&
    ok "shell: the installer ran beside its files" || fail "shell: the installer wrote nothing"
  expect_drive_holds PKG00001.EXE SOFT bin dev
}

if empty_roots_possible; then
  echo "== a root of the package and /dev only"
  empty_root_road
  echo "== a root that adds a static shell"
  BUSYBOX=$(command -v busybox || true)
  if [[ -z "$BUSYBOX" ]] || readelf -l "$BUSYBOX" 2>/dev/null | grep -q INTERP; then
    fail "shell: no static busybox (Debian's busybox-static) to serve as /bin/sh"
  else
    shell_root_road
  fi
fi

finish
