#!/usr/bin/env bash
# A distribution program under faults, in a real terminal (tmux, 80x25,
# real keys): the terminal hangs up or the program is told to stop at each
# screen, the terminal shrinks and grows back, no usable terminal at all,
# a full destination and a full current drive, the executable replaced or
# removed while it runs, a damaged disk archive. Every road ends with a
# look at what is left on the drive and, where the terminal is still
# there, at its modes.
set -u

PACK=${1:?usage: fault_term_test.sh TESSALY_PACK TESSALY NO_KERNEL_COPY}
PROG=${2:?usage: fault_term_test.sh TESSALY_PACK TESSALY NO_KERNEL_COPY}
NOCOPY=${3:?usage: fault_term_test.sh TESSALY_PACK TESSALY NO_KERNEL_COPY}
. "$(dirname "$0")/term_lib.sh"
term_setup fault

# --- Packages shared by the roads ----------------------------------------------
# small: one script archive that only notes that it ran.
cat >"$WORK/small.sh" <<'EOF'
#!/bin/sh
: > "$ROADDIR/archive-ran"
exit 0
EOF
# waiting: an archive that notes its process id and waits on the road's FIFO.
cat >"$WORK/waiting.sh" <<'EOF'
#!/bin/sh
echo $$ > "$ROADDIR/archive-pid"
echo "Archive waiting"
read line < "$ROADDIR/fifo"
exit 0
EOF
# stubborn: the same, deaf to SIGTERM and SIGHUP: only SIGKILL ends it.
sed 's/^echo \$\$/trap "" TERM HUP\n&/' "$WORK/waiting.sh" >"$WORK/stubborn.sh"
# big: a 1 GiB archive, so that its extraction takes a while even where
# the kernel copies it (a few hundred milliseconds on a fast disk).
printf '#!/bin/sh\nexit 0\n' >"$WORK/big.sh"
truncate -s 1G "$WORK/big.sh"
BIG_SIZE=$((1024 * 1024 * 1024))
# real: a real disk archive of a file that compresses well (8 MB of zeros)
# and one that does not.
mkdir -p "$WORK/real"
head -c $((8 * 1024 * 1024)) /dev/zero >"$WORK/real/ZEROS.DAT"
head -c 65536 /dev/urandom >"$WORK/real/NOISE.DAT"
chmod 755 "$WORK/small.sh" "$WORK/waiting.sh" "$WORK/stubborn.sh" "$WORK/big.sh"

# Back in the destination entry once the box with the text has gone: Esc to
# the menu, F3, Yes to the exit question.
exit_from_entry() {
  expect_gone "$1"
  expect_screen "[C:\\SOFT"
  keys Escape
  expect_screen "Extract to hard disk"
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
}

packed() {
  local name=$1
  shift
  pack_into "$WORK/$name.exe" "$WORK/$name.log" "$@" || {
    echo "packing $name failed"
    exit 1
  }
}
packed small --disk "$WORK/small.sh,name=DISK1.EXE"
packed waiting --disk "$WORK/waiting.sh,name=DISK1.EXE"
packed stubborn --disk "$WORK/stubborn.sh,name=DISK1.EXE"
packed big --disk "$WORK/big.sh,name=DISK1.EXE"
packed real --disk "$WORK/real,subdir=APP"
# The size of the real disk archive, as its record holds it.
REAL_ARCHIVE=$("$PACK" list "$WORK/real.exe" | sed -n 's/^Disk 1: .*fileSize \([0-9]*\),.*/\1/p')
[[ -n "$REAL_ARCHIVE" ]] || {
  echo "no size of the real disk archive"
  exit 1
}

# A road whose drive holds one of the packages (a link: the big one is
# not copied for every road) and whose archives see $ROADDIR.
use() {
  road "$1"
  ln "$WORK/$2.exe" "$DRIVE/PKG00001.EXE" 2>/dev/null || cp "$WORK/$2.exe" "$DRIVE/PKG00001.EXE"
  START_ENV="ROADDIR=$WORK/$ROAD"
  START_WRAP=""
  START_REDIR=""
}

signal_number() { kill -l "$1"; }

# --- Stops at each screen ------------------------------------------------------
# Waits for the extraction to have begun and stops the program (SIGSTOP)
# before it is done, so the signal comes in the middle of it.
catch_extraction() {
  local pid=$1 part="$DRIVE/~TMP0000/DISK1.EXE"
  local deadline=$((SECONDS + TERM_DEADLINE))
  until [[ -e "$part" ]] || ((SECONDS >= deadline)); do :; done
  kill -STOP "$pid"
  local size
  size=$(stat -c %s "$part" 2>/dev/null || echo none)
  if [[ "$size" == none || "$size" -ge "$BIG_SIZE" ]]; then
    fail "$ROAD: could not catch the extraction under way (size $size)"
    kill -CONT "$pid"
    return 1
  fi
  ok "$ROAD: stopped with $size of $BIG_SIZE bytes extracted"
}

# Brings the road's program to the screen.
reach() {
  local pid=$2
  case $1 in
    notice) expect_screen "Press ENTER to continue" ;;
    terms)
      expect_screen "Press ENTER to continue"
      keys Enter
      expect_screen "Page 1/4"
      ;;
    menu) opening ;;
    entry)
      opening
      keys Enter
      expect_screen "Enter full path of location"
      ;;
    extraction)
      opening
      keys Enter
      catch_extraction "$pid"
      ;;
    archive)
      opening_to_copy
      expect_screen "Archive waiting"
      wait_until test -s "$WORK/$ROAD/archive-pid" || fail "$ROAD: the archive did not start"
      ;;
  esac
}

# stop_road SCREEN HOW SIGNAL
#   signal: the signal to the program (and, at the archive, to the archive
#           too, as a hang-up reaches the terminal's whole foreground group);
#   alone:  the signal to the program only, while its archive waits: the
#           program stops the archive (SIGTERM, SIGKILL after a grace) and
#           ends at once, the archive never let go;
#   close:  the terminal itself goes away (the tmux server is killed).
stop_road() {
  local at=$1 how=$2 sig=$3
  local package=small left=PKG00001.EXE
  # What the road adds to the program's environment stays in this road.
  local START_ENV=""
  case $at in
    extraction) package=big ;;
    archive | stubborn-archive)
      package=waiting
      [[ $at == stubborn-archive ]] && package=stubborn
      at=archive
      left="PKG00001.EXE SOFT"
      ;;
  esac
  echo "== SIG$sig ($how) at the $at ($package)"
  use "$at-$how-$sig-$package" "$package"
  # A sanitizer build's leak check at the exit stops the process through a
  # tracer of its own. After the terminal went away, on a loaded machine,
  # that stop may never come: the process spins waiting for its tracer and
  # the tracer for the stop. These roads leave the leak check out; the same
  # exit after a hang-up signal is checked in the signal roads, but for the
  # extraction's, whose stopped program gets a SIGCONT (below).
  [[ $how == close || $at == extraction ]] && START_ENV="$START_ENV ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  mkfifo "$WORK/$ROAD/fifo"
  start
  local pid
  pid=$(program_pid) || {
    fail "$ROAD: no process id"
    return
  }
  reach "$at" "$pid" || return
  local archive=""
  [[ $at == archive ]] && archive=$(cat "$WORK/$ROAD/archive-pid" 2>/dev/null)
  # Only the extraction road stopped the program, and only there does it
  # get SIGCONT: a SIGCONT discards a stop pending at that moment, such as
  # the one a sanitizer build's leak check makes at the exit to stop the
  # process for its tracer, which then waits for it for ever.
  case $how in
    signal)
      kill -s "$sig" "$pid" $archive
      [[ $at == extraction ]] && kill -CONT "$pid"
      expect_code $((128 + $(signal_number "$sig")))
      expect_normal_tty
      ;;
    alone)
      # Program and archive gone within a few seconds, the archive still
      # waiting for its FIFO.
      kill -s "$sig" "$pid"
      TERM_DEADLINE=10 wait_until process_gone "$pid" && TERM_DEADLINE=10 wait_until process_gone "$archive" &&
        ok "$ROAD: program and archive gone" || fail "$ROAD: program or archive still there"
      expect_code $((128 + $(signal_number "$sig")))
      expect_normal_tty
      ;;
    close)
      T kill-server
      [[ $at == extraction ]] && kill -CONT "$pid" 2>/dev/null
      if wait_until process_gone "$pid"; then ok "$ROAD: the program ended"; else
        fail "$ROAD: the program outlived its terminal"
        kill -KILL "$pid" $archive 2>/dev/null
      fi
      ;;
  esac
  [[ -n "$archive" ]] && wait_until process_gone "$archive"
  # shellcheck disable=SC2086
  expect_drive_holds $left
  [[ $at == archive && -n "$(find "$DRIVE/SOFT" -type f 2>/dev/null)" ]] &&
    fail "$ROAD: files in the destination: $(find "$DRIVE/SOFT" -type f)"
}

for at in notice terms menu entry extraction archive; do
  stop_road "$at" signal HUP
  stop_road "$at" close HUP
done
for sig in HUP TERM INT QUIT; do stop_road archive alone "$sig"; done
stop_road stubborn-archive alone TERM
stop_road stubborn-archive alone HUP
stop_road extraction signal TERM
stop_road menu signal TERM

# --- The terminal shrinks and grows back ------------------------------------------
# What the pane shows, with colours, and where its cursor is.
# A hidden cursor's place is not part of the picture.
snapshot() {
  screen_exact
  T display -p -t road '#{?cursor_flag,cursor #{cursor_x} #{cursor_y},no cursor}'
}
snapshot_is() { [[ "$(snapshot)" == "$1" ]]; }
snapshot_steady() { [[ "$(snapshot)" == "$(snapshot)" ]]; }

# shrink_check SCREEN COLS ROWS KEY BYTES PID: at the screen, the terminal
# shrinks to COLS x ROWS, the key (BYTES long) is typed, the terminal grows
# back to 80x25: the size notice showed, the key did nothing and the screen
# is back exactly as it was.
shrink_check() {
  local at=$1 cols=$2 rows=$3 key=$4 bytes=$5 pid=$6
  local before
  # The whole picture: the program has sent all of it (it is asleep) and
  # the pane shows the same twice.
  wait_until program_asleep "$pid" && wait_until snapshot_steady || fail "$at: the screen did not settle"
  before=$(snapshot)
  T resize-window -t road -x "$cols" -y "$rows"
  # The message wraps on a narrow terminal; the size it names is one word.
  if wait_until screen_has "${cols}x$rows;" && screen_has "80x25."; then
    ok "$at at ${cols}x$rows: size notice"
  else
    fail "$at at ${cols}x$rows: no size notice"
    screen
  fi
  local read0
  read0=$(bytes_read "$pid")
  keys "$key"
  # The program has read the key's bytes and dealt with them while it was
  # small; a lone ESC only once the escape delay has passed.
  key_taken "$pid" "$read0" "$bytes" || fail "$at: the program did not take the key"
  [[ $key == Escape ]] && { program_slept_again "$pid" || fail "$at: the program did not wait again"; }
  T resize-window -t road -x 80 -y 25
  if wait_until snapshot_is "$before"; then ok "$at: screen back exactly, $key not acted on"; else
    fail "$at: screen not back after growing"
    diff <(echo "$before") <(snapshot)
  fi
}

echo "== the terminal shrinks and grows back"
use shrink small
start
pid=$(program_pid)
expect_screen "Press ENTER to continue"
shrink_check notice 60 20 Enter 1 "$pid"
keys Enter
expect_screen "Page 1/4"
shrink_check terms 79 25 NPage 4 "$pid"
# Typed ahead, as in the opening: the first three pages keep them.
keys NPage NPage NPage
expect_screen "type 'PHXWWG' below and press ENTER."
keys -l phxwwg
expect_screen "[phxwwg]"
keys Enter
expect_screen "Extract to hard disk"
shrink_check menu 80 24 Enter 1 "$pid"
keys Enter
expect_screen "Enter full path of location"
shrink_check entry 40 10 x 1 "$pid"
keys F3
expect_screen "Do you want to exit now?"
shrink_check question 20 30 Tab 1 "$pid"
keys Enter
expect_end 0 yes
expect_drive_holds PKG00001.EXE
[[ ! -e "$WORK/$ROAD/archive-ran" ]] && ok "shrink: no archive ran" || fail "shrink: an archive ran"

# --- No usable terminal ------------------------------------------------------------
# no_terminal NAME MESSAGE: the road's program was started without a usable
# terminal; it says why on standard error under the name it was started by,
# ends with 125, writes nothing.
no_terminal() {
  local name=$1 message="PKG00001.EXE: $2" err="$WORK/$ROAD/err"
  grep -qF -- "$message" "$err" 2>/dev/null && ok "$name: '$message' on standard error" ||
    fail "$name: standard error has '$(cat "$err" 2>/dev/null)', want '$message'"
  [[ ! -s "$WORK/$ROAD/out" ]] && ok "$name: nothing on standard output" ||
    fail "$name: standard output has '$(cat "$WORK/$ROAD/out")'"
  expect_drive_holds PKG00001.EXE
}

echo "== standard input not a terminal"
use stdin small
(cd "$DRIVE" && TESSALY_DRIVES="C=$DRIVE" ./PKG00001.EXE </dev/null >"$WORK/$ROAD/out" 2>"$WORK/$ROAD/err")
echo "EXIT=$?" >"$WORK/$ROAD/exit"
expect_code 125
no_terminal stdin "standard input and output must be a terminal"

# In the terminal, with standard output to a file, TERM unset or naming a
# terminal without cursor addressing or none known, or without a controlling
# terminal and with standard input closed (so that only output is one).
while IFS='|' read -r name env wrap redirect message; do
  echo "== $name"
  use "$name" small
  START_ENV="$env $START_ENV"
  START_WRAP="$wrap"
  START_REDIR="$redirect"
  start
  expect_code 125
  no_terminal "$name" "$message"
  expect_normal_tty
done <<EOF
stdout|||>'$WORK/stdout/out' 2>'$WORK/stdout/err'|standard input and output must be a terminal
noterm|-u TERM||2>'$WORK/noterm/err'|TERM is not set
dumb|TERM=dumb||2>'$WORK/dumb/err'|terminal type "dumb" has no cursor addressing
unknown|TERM=no-such-terminal||2>'$WORK/unknown/err'|unknown terminal type "no-such-terminal"
nocontrol||setsid|0<&- 2>'$WORK/nocontrol/err'|cannot open /dev/tty: No such device or address
EOF

# A drive named twice in TESSALY_DRIVES: told by its letter before any
# screen, nothing written.
echo "== a drive named twice"
use twice small
START_DRIVES="C=$DRIVE;D=$DRIVE;c=$DRIVE"
START_REDIR="2>'$WORK/twice/err'"
start
expect_code 125
no_terminal twice "TESSALY_DRIVES names the drive C: more than once"
expect_normal_tty
START_DRIVES=""

# --- Full disks --------------------------------------------------------------------
# Only a build with the test seams has the write limit these roads use.
if [[ ${TESSALY_TEST_SEAMS:-OFF} == ON ]]; then
  echo "== the destination fills up while the archive unpacks"
  # Room for the extraction, not for the 8 MB the archive unpacks (its own
  # count of written bytes starts afresh).
  use destfull real
  START_ENV="$START_ENV TESSALY_FAULT_WRITE_LIMIT=$((REAL_ARCHIVE + 4096))"
  start
  opening_to_copy
  expect_screen "The disk C: is full. Please free some space"
  expect_screen "or choose another drive."
  keys Enter
  exit_from_entry "is full."
  expect_end 0 yes
  expect_drive_holds PKG00001.EXE SOFT
  # What the archive wrote before the disk was full is whole; nothing is cut off.
  whole=yes
  for f in "$DRIVE"/SOFT/APP/*; do
    [[ -e "$f" ]] || continue
    cmp -s "$f" "$WORK/real/$(basename "$f")" || whole="no: $(basename "$f")"
  done
  [[ $whole == yes ]] && ok "destfull: no cut-off file in the destination" || fail "destfull: cut-off file $whole"

  # As on a host whose kernel copies nothing for the program (an old one,
  # or a container's filter): the reads and writes meet the full drive.
  for wrap in "" "$NOCOPY ENOSYS" "$NOCOPY EPERM"; do
    echo "== the current drive fills up during the extraction${wrap:+ (copying calls: ${wrap##* })}"
    use "curfull${wrap:+-${wrap##* }}" real
    # The limit holds for every place: the working directory, moved off
    # the full drive, meets it again in TMPDIR (and the later places).
    mkdir -m 700 "$WORK/$ROAD/tmp"
    START_ENV="$START_ENV TMPDIR=$WORK/$ROAD/tmp TESSALY_FAULT_WRITE_LIMIT=$((REAL_ARCHIVE / 2))"
    START_WRAP=$wrap
    start
    opening
    keys Enter
    expect_screen "The current drive is full."
    expect_screen "Please free some room and try again."
    keys Enter
    expect_end 0 yes
    expect_drive_holds PKG00001.EXE
    [[ -z "$(ls -A "$WORK/$ROAD/tmp")" ]] && ok "$ROAD: nothing left in TMPDIR" ||
      fail "$ROAD: left in TMPDIR: $(ls -A "$WORK/$ROAD/tmp")"
  done
else
  echo "== full disks: skipped (built without TESSALY_TEST_SEAMS)"
fi

# --- The kernel's copying calls refused -------------------------------------------
# The archive written out by reads and writes alone, whole: it unpacks.
for err in ENOSYS EPERM; do
  echo "== the kernel's copying calls answered with $err"
  use "nocopy-$err" real
  START_WRAP="$NOCOPY $err"
  start
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  cmp -s "$DRIVE/SOFT/APP/ZEROS.DAT" "$WORK/real/ZEROS.DAT" && cmp -s "$DRIVE/SOFT/APP/NOISE.DAT" "$WORK/real/NOISE.DAT" &&
    ok "$ROAD: the files unpacked whole" || fail "$ROAD: the files did not unpack whole"
done

# --- The executable replaced or removed while it runs ---------------------------------
# The program reads only the file it was started from, held open since the
# start: a new file put under its name after the menu showed (a running
# executable cannot be written in place), or its removal, changes nothing.
block_length() { od -An -tu4 -j $(($(stat -c %s "$1") - 4)) -N 4 "$1" | tr -d ' '; }
# Each writes a changed copy of $1 to $2.
cut_tail() { head -c -100 "$1" >"$2"; }
cut_to_image() { head -c 4096 "$1" >"$2"; }
patch_at() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }
bad_leading() {
  cp "$1" "$2"
  patch_at "$2" $(($(stat -c %s "$1") - $(block_length "$1"))) 'XX01'
}
bad_length() {
  head -c -4 "$1" >"$2"
  printf '\377\377\377\177' >>"$2"
}
# Another package in its place: the same layout, an archive of another size.
other_package() { cp "$WORK/waiting.exe" "$2"; }
# Two bytes inside the real disk archive's compressed data.
bad_archive() {
  cp "$1" "$2"
  patch_at "$2" $(($(stat -c %s "$1") - 8 - 2000)) '\125\252'
}

# replaced NAME CHANGE
replaced() {
  local name=$1 change=$2
  echo "== executable replaced while it runs: $name"
  use "replaced-$name" small
  start
  opening
  if [[ $change == remove ]]; then
    rm "$DRIVE/PKG00001.EXE"
  else
    # A new file in its place: the shared package stays intact.
    "$change" "$DRIVE/PKG00001.EXE" "$WORK/$ROAD/new.exe"
    mv "$WORK/$ROAD/new.exe" "$DRIVE/PKG00001.EXE"
  fi
  keys Enter
  expect_screen "Enter full path of location"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  [[ -e "$WORK/$ROAD/archive-ran" ]] && ok "$ROAD: the archive it started with ran" ||
    fail "$ROAD: the archive did not run"
  if [[ $change == remove ]]; then expect_drive_holds SOFT; else expect_drive_holds PKG00001.EXE SOFT; fi
}

replaced truncated cut_tail
replaced image-only cut_to_image
replaced leading bad_leading
replaced length bad_length
replaced removed remove
replaced other other_package

echo "== a package whose disk archive is damaged"
use damaged-archive real
rm "$DRIVE/PKG00001.EXE"
bad_archive "$WORK/real.exe" "$DRIVE/PKG00001.EXE"
chmod 755 "$DRIVE/PKG00001.EXE"
start
opening_to_copy
expect_screen "An error occured during the file extraction."
keys Enter
exit_from_entry "An error occured during the file extraction."
expect_end 0 yes
expect_drive_holds PKG00001.EXE SOFT
[[ -z "$(find "$DRIVE/SOFT" -type f)" ]] && ok "$ROAD: nothing unpacked from the damaged archive" ||
  fail "$ROAD: files left in the destination: $(find "$DRIVE/SOFT" -type f)"

finish
