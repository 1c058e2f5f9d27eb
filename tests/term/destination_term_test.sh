#!/usr/bin/env bash
# What the user reads is what is made, in a real terminal (tmux, 80x25,
# real keys): a destination ending in a backslash refused before anything
# is made, host paths pasted whole (tmux paste-buffer -p: the terminal
# marks them as pastes), and a package whose texts hold letters beyond
# ASCII, shown as such and made so. Every road checks the exit code, the
# files left and the terminal's normal mode.
set -u

PACK=${1:?usage: destination_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: destination_term_test.sh TESSALY_PACK TESSALY}
. "$(dirname "$0")/term_lib.sh"
term_setup destination

# A disk of one file into SUB1.
mkdir -p "$WORK/src/disk1"
echo "unpacked" >"$WORK/src/disk1/README.TXT"

# From the start to the destination field, the default shown in it.
to_field() {
  start
  opening
  keys Enter
  expect_screen "[$1"
}

# paste TEXT: the text pasted into the pane as one paste.
paste() {
  T set-buffer -b road -- "$1"
  T paste-buffer -p -d -b road -t road
}

echo "== a destination ending in a backslash"
if pack backslash --disk "$WORK/src/disk1,subdir=SUB1"; then
  to_field 'C:\SOFT'
  keys Home
  keys -l 'c:\new\sub\'
  keys Enter
  # One level below the drive: no depth question; made in one step, which
  # needs C:\NEW.
  expect_screen 'The directory C:\NEW\SUB\'
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen 'The path C:\NEW\SUB\'
  expect_screen "cannot be created."
  keys Enter
  expect_gone "cannot be created."
  expect_screen '[c:\new\sub\ '
  [[ ! -e "$DRIVE/NEW" && ! -e "$DRIVE/new" ]] && ok "backslash: nothing made" ||
    fail "backslash: made $(ls -A "$DRIVE")"
  exit_from_destination
  expect_drive_holds PKG00001.EXE
fi

echo "== a pasted host path longer than the field"
if pack paste65 --disk "$WORK/src/disk1,subdir=SUB1"; then
  # 65 characters in all; its DOS form is C:\ and the name.
  name="product-name-$(printf '%*s' $((65 - ${#DRIVE} - 1 - 13 - 3)) '' | tr ' ' x)-24"
  pasted="$DRIVE/$name"
  if ((${#pasted} != 65 || ${#name} + 3 > 56)); then
    echo "paste65: the drive's path ($DRIVE) leaves no 65-character path: skipped"
  else
    to_field 'C:\SOFT'
    paste "$pasted"
    # The field takes its DOS form in place of the default, whole.
    expect_screen "[C:\\$name"
    keys Enter
    expect_screen "The directory C:\\$name"
    keys Enter
    expect_screen "The software has been successfully copied"
    expect_screen "to C:\\$name."
    keys Enter
    expect_end 0 yes
    [[ "$(cat "$pasted/SUB1/README.TXT" 2>/dev/null)" == unpacked ]] && ok "paste65: files where it names" ||
      fail "paste65: not unpacked into $pasted: $(ls -A "$DRIVE")"
    expect_drive_holds PKG00001.EXE "$name"
  fi
fi

echo "== a pasted host path with a blank in it"
if pack blank --disk "$WORK/src/disk1,subdir=SUB1"; then
  # Another directory that a cut paste would name.
  mkdir -p "$DRIVE/data" "$DRIVE/data files"
  echo old >"$DRIVE/data/OLD.TXT"
  to_field 'C:\SOFT'
  keys Home
  paste "$DRIVE/data files"
  expect_screen "The pasted text holds a blank,"
  expect_screen "which the field does not take."
  keys Enter
  expect_gone "The pasted text holds a blank,"
  # The field as it was (emptied by Home), nothing of the paste typed.
  row=$(row_of "Enter full path of location")
  field=$(screen | sed -n "$((row + 2))p")
  [[ "$field" == *"[ "*"]"* && "$field" != *data* ]] && ok "blank: the field as it was: $field" ||
    fail "blank: the field shows '$field'"
  exit_from_destination
  [[ "$(ls -A "$DRIVE/data files")" == "" && "$(ls -A "$DRIVE/data")" == OLD.TXT ]] &&
    ok "blank: nothing written" || fail "blank: written: $(ls -AR "$DRIVE")"
fi

echo "== a package with letters beyond ASCII in every text"
mkdir -p "$WORK/src/letters"
echo "lisez" >"$WORK/src/letters/LÉAME.TXT"
printf '#!/bin/sh\n: > "%s"\n' "$WORK/letters-installed" >"$WORK/src/letters/INSTALLÉ"
chmod 755 "$WORK/src/letters/INSTALLÉ"
if pack letters --base-name "pkgé" --version "½" --short-description "Café ñ" \
  --long-description "Überprüfung: naïve café" --installer "INSTALLÉ" --readme "LÉAME.TXT" \
  --destination 'C:\CAFÉ' --disk "$WORK/src/letters,subdir=SUB1"; then
  start
  expect_screen "PKGé.EXE"
  expect_screen "Überprüfung: naïve café"
  expect_screen "Version ½"
  keys Enter
  expect_screen "Café ñ - LICENSE AGREEMENT"
  keys NPage NPage NPage
  expect_screen "type 'PHXWWG' below and press ENTER."
  keys -l phxwwg
  expect_screen "[phxwwg]"
  keys Enter
  expect_screen "Extract to hard disk"
  keys Enter
  expect_screen '[C:\CAFÉ'
  keys Enter
  expect_screen 'The directory C:\CAFÉ'
  keys Enter
  expect_screen 'to C:\CAFÉ.'
  keys Enter
  expect_screen "Do you want to install Café ñ now?"
  keys Tab Enter
  expect_screen 'Please read the file "LÉAME.TXT" located in SUB1'
  keys Enter
  expect_end 0 yes
  [[ "$(cat "$DRIVE/CAFÉ/SUB1/LÉAME.TXT" 2>/dev/null)" == lisez ]] && ok "letters: made as the screen shows it" ||
    fail "letters: not in $DRIVE/CAFÉ: $(ls -A "$DRIVE")"
  expect_drive_holds PKG00001.EXE "CAFÉ"

  echo "== the same package where the locale is not UTF-8"
  road letters-ascii
  cp "$WORK/letters/drive/PKG00001.EXE" "$DRIVE/"
  START_ENV="LC_ALL=C"
  start
  # Letters beyond ASCII as their plain stand-ins.
  expect_screen "PKGe.EXE"
  expect_screen "Uberprufung: naive cafe"
  opening
  keys Enter
  expect_screen '[C:\CAFE'
  exit_from_destination
  START_ENV=""
fi

finish
