#!/usr/bin/env bash
# The whole run of a distribution program in a real terminal (tmux, 80x25,
# real keys): the main road to exit code 0, Esc in the destination entry,
# a disk archive that fails (and Ctrl-C that reaches only the archive), the
# installer started in place of the program, and a host path pasted as the
# destination. Every road checks the exit
# code, the thank-you line, the files left and the terminal's normal mode.
set -u

PACK=${1:?usage: flow_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: flow_term_test.sh TESSALY_PACK TESSALY}
. "$(dirname "$0")/term_lib.sh"
term_setup flow

echo "== no terminal"
mkdir -p "$WORK/none"
(cd "$WORK/none" && TESSALY_DRIVES="C=$WORK/none" "$PROG" </dev/null >"$WORK/none.out" 2>"$WORK/none.err")
code=$?
[[ $code == 125 ]] && ok "no terminal: exit code 125" || fail "no terminal: exit code $code, want 125"
[[ -s "$WORK/none.err" && ! -s "$WORK/none.out" ]] && ok "no terminal: a message on standard error only" ||
  fail "no terminal: output '$(cat "$WORK/none.out")', message '$(cat "$WORK/none.err")'"
[[ -z "$(ls -A "$WORK/none")" ]] && ok "no terminal: nothing written" || fail "no terminal: wrote $(ls -A "$WORK/none")"

echo "== main road"
main_road

echo "== Esc in the destination entry"
cat >"$WORK/esc.sh" <<EOF
#!/bin/sh
: > '$WORK/esc/ran'
exit 0
EOF
chmod 755 "$WORK/esc.sh"
if pack esc --disk "$WORK/esc.sh,name=DISK1.EXE"; then
  start
  opening
  keys Enter
  expect_screen "Enter full path of location"
  keys Escape
  expect_gone "Enter full path of location"
  expect_screen "Master diskette(s) creation"
  keys Enter
  expect_screen "Enter full path of location"
  keys Escape
  expect_gone "Enter full path of location"
  expect_screen "Master diskette(s) creation"
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
  expect_end 0 yes
  [[ ! -e "$WORK/esc/ran" ]] && ok "esc: no archive ran" || fail "esc: an archive ran"
fi

echo "== a disk archive that fails"
# Waits for a line; Ctrl-C reaches it (and only it), and it reports a full disk.
cat >"$WORK/fail.sh" <<EOF
#!/bin/sh
trap 'echo caught > "$WORK/fail/interrupted"; exit 50' INT
echo "Archive one: press Ctrl-C"
while :; do read line || exit 3; done
EOF
cat >"$WORK/never.sh" <<EOF
#!/bin/sh
: > '$WORK/fail/disk2-ran'
exit 0
EOF
chmod 755 "$WORK/fail.sh" "$WORK/never.sh"
if pack fail --disk "$WORK/fail.sh,name=DISK1.EXE" --disk "$WORK/never.sh,name=DISK2.EXE"; then
  start
  opening_to_copy
  expect_screen "Archive one: press Ctrl-C"
  keys C-c
  expect_screen "The disk C: is full. Please free some space"
  [[ -e "$WORK/fail/interrupted" ]] && ok "fail: Ctrl-C reached the archive" || fail "fail: archive not interrupted"
  keys Enter
  expect_gone "is full."
  expect_screen "[C:\\SOFT"
  keys Escape
  expect_screen "Master diskette(s) creation"
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
  expect_end 0 yes
  [[ ! -e "$WORK/fail/disk2-ran" ]] && ok "fail: the copy stopped at the failing disk" ||
    fail "fail: disk 2 ran after disk 1 failed"
fi

echo "== the installer in place of the program"
mkdir -p "$WORK/inst/disk1"
cat >"$WORK/inst/disk1/SETUP.EXE" <<EOF
#!/bin/sh
echo "INSTALLER RUNNING args=\$#"
ls -A '$WORK/inst/drive' > '$WORK/inst/listing'
stty -a > '$WORK/inst/stty-installer'
exit 3
EOF
chmod 755 "$WORK/inst/disk1/SETUP.EXE"
echo "how to install" >"$WORK/inst/disk1/README.TXT"
if pack inst --disk "$WORK/inst/disk1,subdir=APP" --installer SETUP.EXE --readme README.TXT; then
  copy_and_install
  expect_screen "INSTALLER RUNNING args=0"
  expect_end 3 no
  screen_lacks "Please read the file" && ok "inst: no notice after the installer" || fail "inst: notice shown"
  if grep -q '^~TMP' "$WORK/inst/listing" 2>/dev/null || [[ ! -s "$WORK/inst/listing" ]]; then
    fail "inst: working directory still there when the installer started"
  else
    ok "inst: working directory removed before the installer"
  fi
  grep -Eq '(^| )icanon( |;|$)' "$WORK/inst/stty-installer" 2>/dev/null && ok "inst: installer got a normal terminal" ||
    fail "inst: installer got a raw terminal"
fi

echo "== a host path pasted as the destination"
mkdir -p "$WORK/paste-src/disk1"
echo "pasted" >"$WORK/paste-src/disk1/README.TXT"
if pack paste --disk "$WORK/paste-src/disk1,subdir=SUB1"; then
  mkdir "$DRIVE/apps"
  pasted="$DRIVE/apps/New"
  if ((${#pasted} > 56)); then
    echo "paste: $pasted is longer than the entry field: skipped"
  else
    start
    opening
    keys Enter
    expect_screen "[C:\\SOFT"
    # Typed ahead, as a paste comes: Home empties the field (no bell), the
    # path and Enter follow at once.
    keys Home
    keys -l "$pasted"
    keys Enter
    # Named as the host will spell what is made.
    expect_screen "The directory C:\\apps\\New"
    keys Enter
    expect_screen "The software has been successfully copied"
    expect_screen "to C:\\apps\\New."
    keys Enter
    expect_end 0 yes
    [[ "$(cat "$pasted/SUB1/README.TXT" 2>/dev/null)" == pasted ]] && ok "paste: files in place" ||
      fail "paste: not unpacked into $pasted: $(ls -R "$DRIVE")"
    [[ ! -e "$DRIVE/APPS" ]] && ok "paste: no other spelling made" || fail "paste: made $DRIVE/APPS"
  fi
fi

finish
