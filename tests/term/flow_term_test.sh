#!/usr/bin/env bash
# The whole run of a distribution program in a real terminal (tmux, 80x25,
# real keys): the main road to exit code 0, Esc in the destination entry,
# a disk archive that fails (and Ctrl-C that reaches only the archive), and
# the installer started in place of the program. Every road checks the exit
# code, the thank-you line, the files left and the terminal's normal mode.
set -u

PACK=${1:?usage: flow_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: flow_term_test.sh TESSALY_PACK TESSALY}
command -v tmux >/dev/null 2>&1 || { echo "tmux not found: skipped"; exit 77; }
PACK=$(realpath "$PACK")
PROG=$(realpath "$PROG")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-flow.XXXXXX")
SOCK="tessaly-flow-$$-$RANDOM"
RUN=0
T() { tmux -L "$SOCK-$RUN" -f /dev/null "$@"; }
cleanup() { T kill-server >/dev/null 2>&1; rm -rf "$WORK"; }
trap cleanup EXIT

FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }

THANKS="Thank you for using Corvane products."

screen() { T capture-pane -p -t flow; }
# Polls until the condition command succeeds, at most 20 seconds.
wait_until() {
  local deadline=$((SECONDS + 20))
  while ! "$@"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}
screen_has() { screen | grep -qF -- "$1"; }
screen_lacks() { ! screen | grep -qF -- "$1"; }
expect_screen() {
  if wait_until screen_has "$1"; then ok "screen shows '$1'"; else fail "screen never showed '$1'"; screen; fi
}
expect_gone() {
  if wait_until screen_lacks "$1"; then ok "'$1' gone"; else fail "'$1' stayed on the screen"; screen; fi
}
# The row (1-based) of the pane that shows the text, or 0.
row_of() { screen | grep -nF -- "$1" | head -n 1 | cut -d: -f1; }

# A road's drive: $WORK/<road>/drive, with the distribution program in it.
ROAD=""
DRIVE=""
pack() {
  ROAD=$1
  shift
  DRIVE="$WORK/$ROAD/drive"
  mkdir -p "$DRIVE"
  if ! "$PACK" build -o "$DRIVE/PKG00001.EXE" --stub "$PROG" --short-description "Sample Suite" \
    --destination 'C:\SOFT' "$@" >"$WORK/$ROAD/pack.log" 2>&1; then
    fail "$ROAD: packing failed"
    cat "$WORK/$ROAD/pack.log"
    return 1
  fi
}

# Starts the road's program in a fresh 80x25 session, from its drive.
start() {
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  T new-session -d -s flow -x 80 -y 25 \
    "cd '$DRIVE' && env LANG=C.UTF-8 TESSALY_DRIVES='C=$DRIVE' ./PKG00001.EXE extra arguments; \
echo \"EXIT=\$?\" > '$WORK/$ROAD/exit'; stty -a > '$WORK/$ROAD/stty'; exec sleep 600"
  T set -g window-size manual 2>/dev/null
}

keys() { T send-keys -t flow "$@"; }

# Notice, the four terms pages, the confirmation word; ends at the menu.
opening() {
  expect_screen "Press ENTER to continue"
  keys Enter
  expect_screen "Page 1/4"
  keys NPage NPage NPage
  expect_screen "type 'PHXWWG' below and press ENTER."
  keys -l phxwwg
  expect_screen "[phxwwg]"
  keys Enter
  expect_screen "Extract to hard disk"
}

# The checks every road ends with.
expect_end() {
  local code=$1 thanks=$2
  if wait_until test -s "$WORK/$ROAD/exit"; then
    local got
    got=$(cat "$WORK/$ROAD/exit")
    [[ "$got" == "EXIT=$code" ]] && ok "$ROAD: exit code $code" || fail "$ROAD: $got, want EXIT=$code"
  else
    fail "$ROAD: the program did not end"
    screen
    return
  fi
  if [[ "$thanks" == yes ]]; then
    if wait_until screen_has "$THANKS"; then ok "$ROAD: thank-you line"; else fail "$ROAD: no thank-you line"; screen; fi
  else
    screen_lacks "$THANKS" && ok "$ROAD: nothing of the program after the installer" ||
      fail "$ROAD: thank-you line after the installer started"
  fi
  if ls -A "$DRIVE" | grep -q '^~TMP'; then
    fail "$ROAD: working directory left behind: $(ls -A "$DRIVE")"
  else
    ok "$ROAD: no working directory left"
  fi
  if wait_until test -s "$WORK/$ROAD/stty" &&
    grep -Eq '(^| )icanon( |;|$)' "$WORK/$ROAD/stty" && grep -Eq '(^| )echo( |;|$)' "$WORK/$ROAD/stty"; then
    ok "$ROAD: terminal back in normal mode"
  else
    fail "$ROAD: terminal not in normal mode"
    cat "$WORK/$ROAD/stty" 2>/dev/null
  fi
}

echo "== no terminal"
mkdir -p "$WORK/none"
(cd "$WORK/none" && TESSALY_DRIVES="C=$WORK/none" "$PROG" </dev/null >"$WORK/none.out" 2>"$WORK/none.err")
code=$?
[[ $code == 125 ]] && ok "no terminal: exit code 125" || fail "no terminal: exit code $code, want 125"
[[ -s "$WORK/none.err" && ! -s "$WORK/none.out" ]] && ok "no terminal: a message on standard error only" ||
  fail "no terminal: output '$(cat "$WORK/none.out")', message '$(cat "$WORK/none.err")'"
[[ -z "$(ls -A "$WORK/none")" ]] && ok "no terminal: nothing written" || fail "no terminal: wrote $(ls -A "$WORK/none")"

echo "== main road"
mkdir -p "$WORK/main/disk1/DOCS"
echo "read me first" >"$WORK/main/disk1/README.TXT"
echo "the manual" >"$WORK/main/disk1/DOCS/MANUAL.TXT"
# Disk 2 asks for a typed line: the archive has the terminal while it runs.
cat >"$WORK/main/disk2.sh" <<EOF
#!/bin/sh
echo "Archive two: type a line"
read line
printf '%s\n' "\$line" > '$WORK/main/typed'
exit 0
EOF
chmod 755 "$WORK/main/disk2.sh"
if pack main --disk "$WORK/main/disk1,subdir=SUB1" --disk "$WORK/main/disk2.sh,subdir=SUB2,name=DISK2.EXE" \
  --readme README.TXT; then
  start
  opening
  keys Enter
  expect_screen "Enter full path of location for extraction of software masters:"
  expect_screen "[C:\\SOFT"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "Archive two: type a line"
  [[ "$(row_of 'Disk #2/2. Extraction in progress. Please wait...')" == 2 ]] &&
    ok "main: box on rows 1 to 4 for disk 2 of 2" || fail "main: no box for disk 2 of 2"
  [[ "$(row_of 'Running: C:\~TMP0000\DISK2.EXE -d -o C:\SOFT\SUB2')" == 3 ]] &&
    ok "main: the command line in the box" || fail "main: command line not shown"
  (($(row_of 'Archive two: type a line') >= 5)) && ok "main: archive output below the box" ||
    fail "main: archive output at row $(row_of 'Archive two: type a line')"
  keys -l "hello there"
  keys Enter
  expect_screen "The software has been successfully copied"
  expect_screen "to C:\\SOFT."
  # The copy screen is back under the box.
  screen_has "Hard disk copy" && screen_lacks "Archive two" && ok "main: screen back after the archive" ||
    fail "main: screen not restored after the archive"
  keys Enter
  expect_screen "Please read the file \"README.TXT\" located in SUB1"
  keys Enter
  expect_end 0 yes
  [[ "$(cat "$DRIVE/SOFT/SUB1/README.TXT" 2>/dev/null)" == "read me first" ]] &&
    [[ "$(cat "$DRIVE/SOFT/SUB1/DOCS/MANUAL.TXT" 2>/dev/null)" == "the manual" ]] &&
    ok "main: disk 1 unpacked into SOFT\\SUB1" || fail "main: disk 1 files missing: $(ls -R "$DRIVE")"
  [[ "$(cat "$WORK/main/typed" 2>/dev/null)" == "hello there" ]] && ok "main: the archive read the typed line" ||
    fail "main: the archive did not get the typed line"
fi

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
  opening
  keys Enter
  expect_screen "Enter full path of location"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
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
if pack inst --disk "$WORK/inst/disk1,subdir=APP" --installer SETUP.EXE --readme README.TXT; then
  start
  opening
  keys Enter
  expect_screen "Enter full path of location"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Do you want to install Sample Suite now?"
  keys Enter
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

if ((FAILS > 0)); then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all checks passed"
