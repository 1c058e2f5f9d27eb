#!/usr/bin/env bash
# A distribution program in the terminals people have, in tmux with real
# keys: a terminal one row short (each key that ends the run from the size
# message), an xterm asked for its size, a shell with job control that stops
# and continues the program (Ctrl-Z and SIGTSTP at the menu, in the
# destination entry and while a disk archive reads from the terminal) or ends
# it while it is stopped (in the entry, during a disk, after bg), a stop from
# elsewhere followed by SIGCONT, and a session without a controlling
# terminal. Each road ends with a look at what is left.
set -u

PACK=${1:?usage: job_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: job_term_test.sh TESSALY_PACK TESSALY}
. "$(dirname "$0")/term_lib.sh"
term_setup job

# Disk 1 a real disk archive; disk 2 a script that reads a typed line from
# the terminal.
mkdir -p "$WORK/app"
echo "read me first" >"$WORK/app/README.TXT"
cat >"$WORK/typed.sh" <<'EOF'
#!/bin/sh
echo "Archive two: type a line"
read line
printf '%s\n' "$line" > "$ROADDIR/typed"
exit 0
EOF
chmod 755 "$WORK/typed.sh"
two_disks() {
  pack "$1" --disk "$WORK/app,subdir=APP" --disk "$WORK/typed.sh,subdir=TWO,name=DISK2.EXE" --readme README.TXT
}

# From the menu to disk 2's archive, waiting for a typed line: the
# default destination, created.
to_disk_two() {
  keys Enter
  expect_screen "Enter full path of location"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "Archive two: type a line"
}

picture_is() { [[ "$(screen_exact)" == "$1" ]]; }
picture_differs() { ! picture_is "$1"; }
expect_picture() {
  if wait_until picture_is "$1"; then ok "$ROAD: $2"; else
    fail "$ROAD: not $2"
    diff <(echo "$1") <(screen_exact)
  fi
}
state_of() { ps -o stat= -p "$1" 2>/dev/null; }
stopped() { [[ "$(state_of "$1")" == T* ]]; }
running() { [[ -n "$(state_of "$1")" && "$(state_of "$1")" != T* ]]; }
expect_stopped() {
  if wait_until stopped "$1"; then ok "$ROAD: $2 stopped"; else fail "$ROAD: $2 not stopped ($(state_of "$1"))"; fi
}
# The terminal's modes as they are now, from outside.
pane_modes() { stty -F "$(T display -p -t road '#{pane_tty}')" -a; }
raw_now() { pane_modes | grep -Eq '(^| )-icanon( |;|$)'; }
# The files the two disks unpack, in place, and the line typed to disk 2.
expect_files_in_place() {
  [[ "$(cat "$DRIVE/SOFT/APP/README.TXT" 2>/dev/null)" == "read me first" ]] &&
    [[ "$(cat "$WORK/$ROAD/typed" 2>/dev/null)" == "$1" ]] && ok "$ROAD: files in place" ||
    fail "$ROAD: files not in place: $(ls -R "$DRIVE/SOFT" 2>&1)"
}
# From the success box to the end: the readme notice, then the end.
after_copy() {
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Please read the file \"README.TXT\" located in APP"
  keys Enter
}

# --- A terminal one row short ------------------------------------------------------
# Each key that ends the run from the size message, in the destination
# entry (the working directory is there by then) after the terminal lost a
# row; q also from the first screen of a program started one row short.
for key in F3 Escape C-c q; do
  echo "== 80x24: $key"
  pack "short-$key" --disk "$WORK/app,subdir=APP" || continue
  START_ENV="ROADDIR=$WORK/$ROAD"
  start
  opening
  keys Enter
  expect_screen "Enter full path of location"
  ls -A "$DRIVE" | grep -q '^~TMP' && ok "$ROAD: working directory there" || fail "$ROAD: no working directory"
  T resize-window -t road -x 80 -y 24
  expect_screen "This terminal has 80x24; the program needs at least 80x25."
  expect_screen "Enlarge it to go on, or press F3 to exit."
  keys "$key"
  expect_end 0 yes
  expect_drive_holds PKG00001.EXE
done

echo "== started at 80x24: q on the first screen"
pack short-start --disk "$WORK/app,subdir=APP"
START_ROWS=24
start
expect_screen "This terminal has 80x24; the program needs at least 80x25."
keys q
expect_end 0 yes
expect_drive_holds PKG00001.EXE

# --- An xterm one row short ---------------------------------------------------------
# The program asks once for 80x25 and gives the old size back at the end;
# tmux here plays an xterm that does as asked. The program waits on a FIFO
# until the pane's output is recorded.
echo "== xterm at 80x24: asked for 80x25, given 80x24 back"
pack xterm --disk "$WORK/app,subdir=APP"
mkfifo "$WORK/$ROAD/go"
START_ENV="TERM=xterm ROADDIR=$WORK/$ROAD"
START_WRAP="sh -c 'read x < \"\$0\"; exec \"\$@\"' '$WORK/$ROAD/go'"
start
T pipe-pane -t road "cat >> '$WORK/$ROAD/bytes'"
echo go >"$WORK/$ROAD/go"
requests() { grep -ao $'\e\[8;[0-9]*;[0-9]*t' "$WORK/$ROAD/bytes" 2>/dev/null | cat -v | tr '\n' ' '; }
asked() { [[ "$(requests)" == "^[[8;25;80t " ]]; }
if wait_until asked; then ok "xterm: asked for 80x25 once"; else fail "xterm: requests '$(requests)'"; fi
T resize-window -t road -x 80 -y 25
opening
keys F3
expect_screen "Do you want to exit now?"
keys Enter
expect_end 0 yes
given_back() { [[ "$(requests)" == "^[[8;25;80t ^[[8;24;80t " ]]; }
if wait_until given_back; then ok "xterm: 80x24 given back at the end"; else fail "xterm: requests '$(requests)'"; fi
START_ROWS=25
START_WRAP=""

# --- A shell with job control -------------------------------------------------------
# An interactive bash in the road's terminal; the program started from its
# prompt.
job_shell() {
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  T new-session -d -s road -x 80 -y 25 \
    "cd '$DRIVE' && env PS1='job\$ ' ROADDIR='$WORK/$ROAD' LANG=C.UTF-8 TESSALY_DRIVES='C=$DRIVE' \
bash --norc --noprofile -i"
  T set -g window-size manual 2>/dev/null
  expect_screen "job\$"
}
# What the shell runs once the program has ended: its exit code and modes.
shell_after() {
  keys -l "echo \"EXIT=\$?\" > '$WORK/$ROAD/exit.new'; mv '$WORK/$ROAD/exit.new' '$WORK/$ROAD/exit'; \
stty -a > '$WORK/$ROAD/stty.new'; mv '$WORK/$ROAD/stty.new' '$WORK/$ROAD/stty'"
  keys Enter
}
program_of_shell() {
  local shell
  shell=$(T display -p -t road '#{pane_pid}')
  wait_until pgrep -P "$shell" >/dev/null && pgrep -P "$shell"
}

# The road's program started from the job shell (its pid in $pid) and
# stopped with Ctrl-Z in the destination entry, the working directory there.
stopped_in_entry() {
  two_disks "$1"
  job_shell
  keys -l ./PKG00001.EXE
  keys Enter
  pid=$(program_of_shell)
  opening
  keys Enter
  expect_screen "Enter full path of location"
  ls -A "$DRIVE" | grep -q '^~TMP' && ok "$ROAD: working directory there" || fail "$ROAD: no working directory"
  keys C-z
  expect_stopped "$pid" "the program"
  expect_screen "Stopped"
}
# The program stopped (its pid in $pid), Ctrl-Z given: the shell's kill %1
# (SIGTERM, then SIGCONT) ends it within seconds, its files removed,
# nothing drawn over the shell's lines, 128+15.
killed_while_stopped() {
  keys -l "kill %1"
  keys Enter
  if TERM_DEADLINE=5 wait_until process_gone "$pid"; then ok "$ROAD: the program ended within seconds"; else
    fail "$ROAD: the program still there ($(state_of "$pid"), waiting in $(cat "/proc/$pid/wchan" 2>/dev/null))"
  fi
  keys Enter
  expect_screen "Exit 143"
  screen_lacks "Removing temporary files" && ok "$ROAD: nothing drawn over the shell" ||
    fail "$ROAD: the program drew while the shell had the terminal"
  shell_after
  expect_code 0 # the shell's last command, kill
  expect_no_workdir
  expect_normal_tty
}

echo "== job control: Ctrl-Z at the menu, SIGTSTP in the entry, Ctrl-Z while disk 2 reads, fg each time"
two_disks jobs
job_shell
keys -l ./PKG00001.EXE
keys Enter
pid=$(program_of_shell)
opening
before=$(screen_exact)
keys C-z
expect_stopped "$pid" "the program (Ctrl-Z at the menu)"
expect_screen "Stopped"
# The shell has a terminal in its normal mode.
keys -l "stty -a > '$WORK/$ROAD/stty-stopped'"
keys Enter
if wait_until test -s "$WORK/$ROAD/stty-stopped" && grep -Eq '(^| )icanon( |;|$)' "$WORK/$ROAD/stty-stopped" &&
  grep -Eq '(^| )echo( |;|$)' "$WORK/$ROAD/stty-stopped"; then ok "$ROAD: normal mode while stopped"; else
  fail "$ROAD: not in normal mode while stopped"
fi
keys -l fg
keys Enter
expect_picture "$before" "the menu drawn whole again after fg"
raw_now && ok "$ROAD: raw mode again" || fail "$ROAD: not in raw mode after fg"
# Keys act at once.
keys Enter
expect_screen "Enter full path of location"
expect_screen "[C:\\SOFT"
before=$(screen_exact)
kill -TSTP "$pid"
expect_stopped "$pid" "the program (SIGTSTP in the entry)"
expect_screen "Stopped"
keys -l fg
keys Enter
expect_picture "$before" "the entry drawn whole again after fg"
keys Enter
expect_screen "does not exist. Would you like to create it?"
keys Enter
expect_screen "Archive two: type a line"
archive=$(pgrep -P "$pid")
keys C-z
expect_stopped "$pid" "the program (Ctrl-Z while disk 2 runs)"
[[ -n "$archive" ]] && expect_stopped "$archive" "the archive"
expect_screen "Stopped"
keys -l fg
keys Enter
[[ -n "$archive" ]] && wait_until running "$archive" && ok "$ROAD: the archive runs again" ||
  fail "$ROAD: the archive did not go on"
# The archive has the terminal in its own mode: it reads the typed line.
keys -l "hello there"
keys Enter
after_copy
expect_screen "$THANKS"
shell_after
expect_end 0 yes
expect_files_in_place "hello there"

# Ended by the shell while stopped.
echo "== job control: Ctrl-Z in the entry, then the shell's kill %1"
stopped_in_entry killed
killed_while_stopped

# Ended by the shell while stopped during a disk: the archive is stopped
# with the program and ended with it; the program takes no terminal step
# from the background (it would stop there for SIGTTOU), ends at once and
# removes its files.
echo "== job control: Ctrl-Z while disk 2 reads, then the shell's kill %1"
two_disks killed-disk
job_shell
keys -l ./PKG00001.EXE
keys Enter
pid=$(program_of_shell)
opening_to_copy
expect_screen "Archive two: type a line"
archive=$(pgrep -P "$pid")
keys C-z
expect_stopped "$pid" "the program"
expect_screen "Stopped"
killed_while_stopped
[[ -z "$archive" ]] || process_gone "$archive" && ok "$ROAD: the archive ended" || fail "$ROAD: the archive still there"

# Continued in the background (bg), the program stops again as it takes
# the terminal back (SIGTTOU), drawing nothing; the shell's kill %1 then
# ends it at once.
echo "== job control: Ctrl-Z in the entry, bg, then the shell's kill %1"
stopped_in_entry killed-bg
written() { sed -n 's/^wchar: //p' "/proc/$1/io" 2>/dev/null; }
before=$(written "$pid")
keys -l bg
keys Enter
expect_screen "[1]+ ./PKG00001.EXE &"
expect_stopped "$pid" "the program in the background"
[[ "$(written "$pid")" == "$before" ]] && ok "$ROAD: nothing sent from the background" ||
  fail "$ROAD: $(($(written "$pid") - before)) bytes sent from the background"
killed_while_stopped

# --- A stop from elsewhere, then SIGCONT ---------------------------------------------
# Stopped with SIGSTOP (nothing to see it), the terminal cleared and set to
# its normal mode meanwhile: SIGCONT sets the program's mode again and
# draws the whole screen.
echo "== SIGSTOP, the terminal changed, SIGCONT"
pack cont --disk "$WORK/app,subdir=APP"
START_ENV="ROADDIR=$WORK/$ROAD"
start
pid=$(program_pid)
opening
before=$(screen_exact)
kill -STOP "$pid"
expect_stopped "$pid" "the program"
stty -F "$(T display -p -t road '#{pane_tty}')" sane
T send-keys -t road -R
kill -CONT "$pid"
expect_picture "$before" "the menu drawn whole again"
wait_until raw_now && ok "$ROAD: raw mode again" || fail "$ROAD: not in raw mode after SIGCONT"
# Here nobody could continue it (its process group has no shell with job
# control): a stop request and Ctrl-Z leave it running, the screen whole.
kill -TSTP "$pid"
keys C-z
expect_picture "$before" "the menu whole after a stop request with nobody to continue"
running "$pid" && ok "$ROAD: still running" || fail "$ROAD: stopped with nobody to continue it"
# A key acts at once: the hot letter moves the highlight to the exit entry.
keys x
if wait_until picture_differs "$before"; then ok "$ROAD: a key acts"; else fail "$ROAD: x did nothing"; fi
keys F3
expect_screen "Do you want to exit now?"
keys Enter
expect_end 0 yes

# --- Direct-colour terminals --------------------------------------------------------
# Entries whose setaf reads every colour from 8 on as an RGB value (the
# RGB capability; colon and semicolon forms), compiled here as the
# terminfo database has them: the menu and the disk screen look exactly as
# on xterm-256color, the bright colours by their codes.
mkdir -p "$WORK/terminfo"
cat >"$WORK/direct.ti" <<'EOF'
xterm-direct|xterm with direct-colour indexing,
	RGB, colors#0x1000000, pairs#0x10000,
	setab=\E[%?%p1%{8}%<%t4%p1%d%e48\:2\:\:%p1%{65536}%/%d\:%p1%{256}%/%{255}%&%d\:%p1%{255}%&%d%;m,
	setaf=\E[%?%p1%{8}%<%t3%p1%d%e38\:2\:\:%p1%{65536}%/%d\:%p1%{256}%/%{255}%&%d\:%p1%{255}%&%d%;m,
	use=xterm-256color,
konsole-direct|konsole with direct-colour indexing,
	RGB, colors#0x1000000, pairs#0x10000,
	setab=\E[%?%p1%{8}%<%t4%p1%d%e48;2;%p1%{65536}%/%d;%p1%{256}%/%{255}%&%d;%p1%{255}%&%d%;m,
	setaf=\E[%?%p1%{8}%<%t3%p1%d%e38;2;%p1%{65536}%/%d;%p1%{256}%/%{255}%&%d;%p1%{255}%&%d%;m,
	use=xterm-256color,
EOF
# The menu's and the disk screen's picture (colours and all) on TERM=$1.
colour_screens() {
  two_disks "colours-$1"
  START_ENV="TERM=$1 TERMINFO=$WORK/terminfo ROADDIR=$WORK/$ROAD"
  start
  opening
  screen_exact >"$WORK/$ROAD/menu"
  to_disk_two
  screen_exact >"$WORK/$ROAD/disk"
  keys -l "typed"
  keys Enter
  after_copy
  expect_end 0 yes
}
if tic -x -o "$WORK/terminfo" "$WORK/direct.ti"; then
  echo "== direct colour: the reference, xterm-256color"
  colour_screens xterm-256color
  reference=$WORK/$ROAD
  grep -qF $'\e[92m' "$reference/disk" && ok "$ROAD: the disk screen in bright green" ||
    fail "$ROAD: the disk screen not in bright green: $(head -n 2 "$reference/disk" | cat -v)"
  for term in xterm-direct konsole-direct; do
    echo "== direct colour: $term"
    colour_screens "$term"
    for picture in menu disk; do
      if cmp -s "$reference/$picture" "$WORK/$ROAD/$picture"; then ok "$ROAD: the $picture as on xterm-256color"; else
        fail "$ROAD: the $picture differs from xterm-256color"
        diff <(cat -v "$reference/$picture") <(cat -v "$WORK/$ROAD/$picture") | head -n 6
      fi
    done
  done
else
  fail "tic could not compile the direct-colour entries"
fi
START_ENV=""

# --- An escape sequence split on a slow link -----------------------------------------
# ESC and "[B" (Down) sent apart, at least 60 ms, at the menu: with
# ESCDELAY=20 the Esc counts alone and asks the exit question; with a
# delay far above the gap (ESCDELAY=2000) the two halves are one key, Down,
# the highlight moves. (The default delay against a gap of exactly 60 ms:
# the terminal screen's tests, on a pty of their own.)
split_down() {
  keys Escape
  sleep 0.06
  keys -l "[B"
}
for delay in 20 2000; do
  echo "== an escape sequence split by 60 ms, ESCDELAY=$delay"
  pack "split-$delay" --disk "$WORK/app,subdir=APP"
  START_ENV="ESCDELAY=$delay ROADDIR=$WORK/$ROAD"
  start
  opening
  before=$(screen_exact)
  split_down
  if ((delay < 60)); then
    expect_screen "Do you want to exit now?"
  elif wait_until picture_differs "$before" && screen_lacks "Do you want to exit now?"; then
    ok "$ROAD: read as Down"
    keys F3
    expect_screen "Do you want to exit now?"
  else
    fail "$ROAD: not read as Down"
    screen
  fi
  keys Enter
  expect_end 0 yes
done
START_ENV=""

# --- No controlling terminal -------------------------------------------------------
# setsid -w: standard input and output are the terminal; the road to files in
# place, with a size change seen without SIGWINCH on the way.
echo "== setsid -w: no controlling terminal"
two_disks setsid
START_ENV="ROADDIR=$WORK/$ROAD"
START_WRAP="setsid -w"
start
opening
T resize-window -t road -x 80 -y 24
expect_screen "This terminal has 80x24; the program needs at least 80x25."
T resize-window -t road -x 80 -y 25
expect_screen "Extract to hard disk"
to_disk_two
keys -l "typed without a controlling terminal"
keys Enter
after_copy
expect_end 0 yes
expect_files_in_place "typed without a controlling terminal"
START_WRAP=""

finish
