# Helpers of the real-terminal tests (tmux, 80x25, real keys), most of them
# for the roads of a distribution program. Sourced by the test scripts,
# which set PACK and PROG (the packer and the program stub; empty where a
# script needs neither) and call term_setup first.
#
# TESSALY_TERM_DEADLINE: seconds a wait polls before it gives up (20; the
# roads under valgrind need more).

TERM_DEADLINE=${TESSALY_TERM_DEADLINE:-20}
THANKS="Thank you for using Corvane products."
FAILS=0
RUN=0
ROAD=""
DRIVE=""
# Extra words for env before the program (assignments, or -u NAME), a
# command the program runs under, and redirections of the program.
START_ENV=""
START_WRAP=""
START_REDIR=""
# The umask the program starts with (the session's when empty).
START_UMASK=""
# The drive map the program gets ("C=$DRIVE" when empty; "unset": none,
# so that C: is the directory it starts in).
START_DRIVES=""
# The rows of the terminal the program starts in.
START_ROWS=25
# A command (words) the terminal's server starts under: everything that
# runs in the terminal runs in what it sets up.
START_LAUNCH=""

# Checks for tmux, resolves the tools, makes the scratch directory $WORK.
term_setup() {
  local name=$1
  command -v tmux >/dev/null 2>&1 || {
    echo "tmux not found: skipped"
    exit 77
  }
  [ -n "${PACK:-}" ] && PACK=$(realpath "$PACK")
  [ -n "${PROG:-}" ] && PROG=$(realpath "$PROG")
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-$name.XXXXXX")
  SOCK="tessaly-$name-$$-$RANDOM"
  trap term_cleanup EXIT
}

T() { tmux -L "$SOCK-$RUN" -f /dev/null "$@"; }
term_cleanup() {
  T kill-server >/dev/null 2>&1
  rm -rf "$WORK"
}

fail() {
  echo "FAIL: $*"
  FAILS=$((FAILS + 1))
}
ok() { echo "ok: $*"; }

# The summary line and the script's exit code.
finish() {
  if ((FAILS > 0)); then
    echo "$FAILS check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

screen() { T capture-pane -p -t road; }
# The pane with its colours and attributes, for exact comparisons.
screen_exact() { T capture-pane -p -e -t road; }
# Polls until the condition command succeeds, at most TERM_DEADLINE seconds.
wait_until() {
  local deadline=$((SECONDS + TERM_DEADLINE))
  while ! "$@"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}
screen_has() { screen | grep -qF -- "$1"; }
screen_lacks() { ! screen | grep -qF -- "$1"; }
expect_screen() {
  if wait_until screen_has "$1"; then ok "screen shows '$1'"; else
    fail "screen never showed '$1'"
    screen
  fi
}
expect_gone() {
  if wait_until screen_lacks "$1"; then ok "'$1' gone"; else
    fail "'$1' stayed on the screen"
    screen
  fi
}
# The row (1-based) of the pane that shows the text, or 0.
row_of() { screen | grep -nF -- "$1" | head -n 1 | cut -d: -f1; }

# A road of its own: $WORK/<road>, with an empty drive in it.
road() {
  ROAD=$1
  DRIVE="$WORK/$ROAD/drive"
  mkdir -p "$DRIVE"
}

# Packs OUT with the common header options and the further arguments;
# the packer's output goes to LOG, shown when it fails.
pack_into() {
  local out=$1 log=$2
  shift 2
  if ! "$PACK" build -o "$out" --stub "$PROG" --short-description "Sample Suite" \
    --destination 'C:\SOFT' "$@" >"$log" 2>&1; then
    cat "$log"
    return 1
  fi
}

# A road's drive with the distribution program PKG00001.EXE in it.
pack() {
  road "$1"
  shift
  pack_into "$DRIVE/PKG00001.EXE" "$WORK/$ROAD/pack.log" "$@" || {
    fail "$ROAD: packing failed"
    return 1
  }
}

# Starts the road's program in a fresh session of 80 columns and START_ROWS
# rows, from its drive. The program's process id goes to $WORK/<road>/pid,
# its exit code to .../exit and the terminal's modes after it to .../stty
# (each file appears whole).
start() {
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  # A second run of the same road must not be judged by the first run's
  # files while it is still going.
  rm -f "$WORK/$ROAD/pid" "$WORK/$ROAD/exit" "$WORK/$ROAD/stty"
  local unset="" drives="TESSALY_DRIVES='${START_DRIVES:-C=$DRIVE}'"
  if [[ "$START_DRIVES" == unset ]]; then
    unset="-u TESSALY_DRIVES"
    drives=""
  fi
  $START_LAUNCH tmux -L "$SOCK-$RUN" -f /dev/null new-session -d -s road -x 80 -y "$START_ROWS" \
    "${START_UMASK:+umask $START_UMASK && }cd '$DRIVE' && env $unset $START_ENV LANG=C.UTF-8 $drives \
sh -c 'echo \$\$ > \"$WORK/$ROAD/pid\"; exec \"\$@\"' road $START_WRAP ./PKG00001.EXE extra arguments $START_REDIR; \
echo \"EXIT=\$?\" > '$WORK/$ROAD/exit.new'; mv '$WORK/$ROAD/exit.new' '$WORK/$ROAD/exit'; \
stty -a > '$WORK/$ROAD/stty.new'; mv '$WORK/$ROAD/stty.new' '$WORK/$ROAD/stty'; exec sleep 600"
  T set -g window-size manual 2>/dev/null
}

keys() { T send-keys -t road "$@"; }

# The program's process id (after start), or nothing.
program_pid() {
  wait_until test -s "$WORK/$ROAD/pid" && cat "$WORK/$ROAD/pid"
}
# A process that has ended but that nobody reaps (its parent died with the
# terminal and the machine's first process does not reap) counts as gone.
process_gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ "${stat%% *}" == Z ]]
}

# --- Keys the screen does not answer ---------------------------------------
# A key that is refused (the bell) or dropped changes nothing on the
# screen, yet the next key must not go before the program has dealt with
# it: a refused key drops whatever was typed after it. What the kernel
# tells of the program's process shows it: a program at a screen sleeps
# only in its wait for the next key (or while the terminal takes what it
# sends), so once it has read a key and is asleep again, that key has been
# dealt with whole.

# The process's state letter (S when asleep) and how many times it has gone
# to sleep so far, as "S 123".
process_sleeps() {
  awk '/^State:/ { s = $2 } /^voluntary_ctxt_switches:/ { n = $2 } END { if (s != "") print s, n }' \
    "/proc/$1/status" 2>/dev/null
}
program_asleep() { [[ "$(process_sleeps "$1")" == "S "* ]]; }
# The same, keeping what was seen in SLEPT.
asleep_counted() {
  SLEPT=$(process_sleeps "$1")
  [[ "$SLEPT" == "S "* ]]
}
# Asleep, and gone to sleep more than COUNT times so far.
asleep_beyond() {
  local now
  now=$(process_sleeps "$1")
  [[ "$now" == "S "* ]] && ((${now#S } > $2))
}
# Waits until the program is asleep, then until it has woken and is asleep
# again: past a sleep that is part of taking a key (a lone ESC is held for
# the escape delay, in a short sleep, before it counts as the Esc key).
program_slept_again() {
  wait_until asleep_counted "$1" || return 1
  wait_until asleep_beyond "$1" "${SLEPT#S }"
}
# The bytes the process has read so far, its terminal's keys among them.
bytes_read() { sed -n 's/^rchar: //p' "/proc/$1/io" 2>/dev/null; }
read_beyond() { (($(bytes_read "$1") >= $2)); }
# key_taken PID BEFORE BYTES: waits until the program has read BYTES more
# than BEFORE (what bytes_read gave before the key went) and is asleep again.
key_taken() {
  wait_until read_beyond "$1" $(($2 + $3)) && wait_until program_asleep "$1"
}

# Notice, the four terms pages, the confirmation word; ends at the menu.
opening() {
  expect_screen "Press ENTER to continue"
  keys Enter
  expect_screen "Page 1/4"
  # Typed ahead: the first three pages keep keys typed ahead, so the three
  # go at once and bring page 4.
  keys NPage NPage NPage
  expect_screen "type 'PHXWWG' below and press ENTER."
  keys -l phxwwg
  expect_screen "[phxwwg]"
  keys Enter
  expect_screen "Extract to hard disk"
}

# The opening screens, the menu's copy entry, the default destination and
# Yes to creating it: ends where the disk archives start.
opening_to_copy() {
  opening
  keys Enter
  expect_screen "Enter full path of location"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
}

# From the start to past the success box: the copy to the default
# destination, created.
copy_to_success() {
  start
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
}

# From the start to the installer: the copy to the default destination,
# created, and Yes to the installation question.
copy_and_install() {
  copy_to_success
  expect_screen "Do you want to install Sample Suite now?"
  keys Enter
}

# A whole copy into the default destination that closes with the notice
# of the readme NAME on disk 1 (in its subdirectory SUBDIR): started,
# walked and ended with exit code 0.
readme_road() {
  copy_to_success
  expect_screen "Please read the file \"$1\" located in $2"
  keys Enter
  expect_end 0 yes
}

# The program ended with the exit code.
expect_code() {
  local code=$1
  if wait_until test -s "$WORK/$ROAD/exit"; then
    local got
    got=$(cat "$WORK/$ROAD/exit")
    [[ "$got" == "EXIT=$code" ]] && ok "$ROAD: exit code $code" || fail "$ROAD: $got, want EXIT=$code"
  else
    fail "$ROAD: the program did not end"
    screen
    return 1
  fi
}

expect_no_workdir() {
  if ls -A "$DRIVE" | grep -q '^~TMP'; then
    fail "$ROAD: working directory left behind: $(ls -A "$DRIVE")"
  else
    ok "$ROAD: no working directory left"
  fi
}

# One line per name below a directory: its path, type and mode, and for
# all but directories its size, link target and (with "times") time.
tree_listing() {
  local time=""
  [[ "${2:-}" == times ]] && time=" %T@"
  (cd "$1" && find . -mindepth 1 \( -type d -printf '%P %y %m\n' \) -o -printf "%P %y %m %s$time %l\n" | sort)
}

# The drive holds exactly the names given (top level), nothing else.
expect_drive_holds() {
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(ls -A "$DRIVE" | sort)
  [[ "$got" == "$want" ]] && ok "$ROAD: drive holds only: $*" ||
    fail "$ROAD: drive holds '${got//$'\n'/ }', want '$*'"
}

expect_normal_tty() {
  if wait_until test -s "$WORK/$ROAD/stty" &&
    grep -Eq '(^| )icanon( |;|$)' "$WORK/$ROAD/stty" && grep -Eq '(^| )echo( |;|$)' "$WORK/$ROAD/stty"; then
    ok "$ROAD: terminal back in normal mode"
  else
    fail "$ROAD: terminal not in normal mode"
    cat "$WORK/$ROAD/stty" 2>/dev/null
  fi
}

# The checks every road of a whole run ends with: exit code, the thank-you
# line (yes) or nothing of the program after the installer (no), no
# working directory, the terminal in normal mode.
expect_end() {
  local code=$1 thanks=$2
  expect_code "$code" || return
  if [[ "$thanks" == yes ]]; then
    if wait_until screen_has "$THANKS"; then ok "$ROAD: thank-you line"; else
      fail "$ROAD: no thank-you line"
      screen
    fi
  else
    screen_lacks "$THANKS" && ok "$ROAD: nothing of the program after the installer" ||
      fail "$ROAD: thank-you line after the installer started"
  fi
  expect_no_workdir
  expect_normal_tty
}

# The main road: two disks (a real disk archive into SUB1 and a script
# that reads a typed line into SUB2), the default destination created on
# consent, the readme notice, exit code 0.
main_road() {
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
  pack main --disk "$WORK/main/disk1,subdir=SUB1" --disk "$WORK/main/disk2.sh,subdir=SUB2,name=DISK2.EXE" \
    --readme README.TXT || return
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
  # The line and Enter go together: the archive reads a whole line.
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
}

# Starts the road's program, walks it to the destination entry and kills
# it outright there: it leaves its working directory ~TMP0000 behind.
killed_at_destination() {
  start
  opening
  keys Enter
  expect_screen "Enter full path of location"
  local pid
  pid=$(program_pid)
  kill -KILL "$pid"
  wait_until process_gone "$pid" || fail "$ROAD: the program did not end"
  [[ -d "$DRIVE/~TMP0000" ]] && ok "$ROAD: the dead run left its working directory" ||
    fail "$ROAD: no working directory after the kill: $(ls -A "$DRIVE")"
}

# Starts the road's program with TMPDIR set to DIR and walks it to the
# destination entry: disk 1's archive must have been written into DIR.
start_to_destination_in_tmpdir() {
  local tmp=$1
  START_ENV="TMPDIR=$tmp"
  start
  START_ENV=""
  opening
  keys Enter
  expect_screen "Enter full path of location"
  [[ -f "$tmp/~TMP0000/DISK1.EXE" ]] && ok "$ROAD: the archive written into TMPDIR" ||
    fail "$ROAD: no archive in TMPDIR: $(ls -AR "$tmp")"
}

# Types a destination in place of the default one, then Yes to making it.
destination() {
  expect_screen "Enter full path of location"
  # Typed ahead: Home empties the field (no bell), the path and Enter
  # follow at once.
  keys Home
  keys -l "$1"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
}

# From the destination entry: Esc to the menu, F3 and Yes; the end with
# exit code 0.
exit_from_destination() {
  keys Escape
  expect_screen "Extract to hard disk"
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
  expect_end 0 yes
}
