#!/usr/bin/env bash
# The program on the hosts and terminals it meets, in a real terminal (tmux,
# 80x25, real keys): old terminal types whose entries carry delays, a host
# without terminfo entries or locale files, standard descriptors closed at
# start. Each screen is compared with the same screen on xterm-256color.
set -u

PACK=${1:?usage: host_term_test.sh TESSALY_PACK TESSALY}
PROG=${2:?usage: host_term_test.sh TESSALY_PACK TESSALY}
. "$(dirname "$0")/term_lib.sh"
term_setup host

# One real disk archive with one file.
mkdir -p "$WORK/src/disk1" "$WORK/empty" "$WORK/ref"
echo "hello" >"$WORK/src/disk1/README.TXT"
pack_into "$WORK/pkg.exe" "$WORK/pkg.log" --disk "$WORK/src/disk1,subdir=SUB1" || {
  echo "packing failed"
  exit 1
}

# A road of its own with the package in its drive.
use() {
  road "$1"
  cp "$WORK/pkg.exe" "$DRIVE/PKG00001.EXE"
}

# The screen once it shows the text and stays the same between two looks.
same_twice() { [[ "$(screen)" == "$(screen)" ]]; }
settled() {
  wait_until screen_has "$1" && wait_until same_twice || return 1
  screen
}
screen_is() { [[ "$(screen)" == "$(cat "$1")" ]]; }
# The screen equals the reference file; on a difference, it is shown.
expect_like() {
  local what=$1 file=$2
  if wait_until screen_is "$file"; then ok "$ROAD: $what as on xterm-256color"; else
    fail "$ROAD: $what differs from xterm-256color"
    diff <(screen) "$file"
  fi
  screen_lacks '$<' || fail "$ROAD: padding text on the screen at the $what"
}

# The opening screens and the menu, each as the reference shows it
# (record: keep them as the reference), then F3 and Yes to the end.
SCREENS=("notice|Press ENTER to continue|Enter" "page1|Page 1/4|NPage" "page2|Page 2/4|NPage"
  "page3|Page 3/4|NPage" "page4|Page 4/4|")
walk_opening() {
  local record=$1 entry name text key
  for entry in "${SCREENS[@]}"; do
    IFS='|' read -r name text key <<<"$entry"
    if [[ $record == record ]]; then
      settled "$text" >"$WORK/ref/$name" || fail "$ROAD: never showed '$text'"
    else
      expect_like "$name" "$WORK/ref/$name"
    fi
    [[ -n $key ]] && keys "$key"
  done
  # The word and Enter go together: the field keeps keys typed ahead.
  keys -l phxwwg
  keys Enter
  if [[ $record == record ]]; then
    settled "Extract to hard disk" >"$WORK/ref/menu" || fail "$ROAD: no menu"
  else
    expect_like "menu" "$WORK/ref/menu"
  fi
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
  expect_end 0 yes
}

echo "== reference: xterm-256color"
use reference
START_ENV="TERM=xterm-256color"
start
walk_opening record

# --- Terminal types whose entries this host has --------------------------------
for type in vt100 vt102 vt220 linux ansi screen xterm; do
  echo "== TERM=$type"
  use "type-$type"
  START_ENV="TERM=$type"
  start
  walk_opening compare
done

# --- No entry for the terminal type ---------------------------------------------
# Types of known families that this host has no entry for, with the search
# pointed at an empty directory.
for type in foot wezterm alacritty xterm-kitty konsole-256color; do
  echo "== TERM=$type without an entry"
  use "noentry-$type"
  START_ENV="TERM=$type TERMINFO=$WORK/empty TERMINFO_DIRS=$WORK/empty"
  start
  walk_opening compare
done

# A host without any terminfo entry or locale file: the system directories
# hidden in a private mount namespace. Records whether the entry and the
# locale could still be found there.
cat >"$WORK/bare.sh" <<'EOF'
#!/bin/sh
for d in /etc/terminfo /lib/terminfo /usr/share/terminfo /usr/lib/terminfo /usr/lib/locale /usr/share/i18n; do
  [ -d "$d" ] && mount -t tmpfs none "$d"
done
infocmp "$TERM" >/dev/null 2>&1 && echo "entry found" >>"$ROADDIR/premise"
[ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ] && echo "locale found" >>"$ROADDIR/premise"
exec "$@"
EOF
chmod 755 "$WORK/bare.sh"
if unshare -m sh -c 'mount -t tmpfs none /usr/lib/locale' 2>/dev/null; then
  for type in xterm-256color tmux-256color screen vt100 vt220 linux foot; do
    echo "== TERM=$type on a host without terminfo and locale files"
    use "bare-$type"
    START_ENV="TERM=$type TERMINFO=$WORK/empty TERMINFO_DIRS=$WORK/empty ROADDIR=$WORK/$ROAD"
    START_WRAP="unshare -m $WORK/bare.sh"
    start
    walk_opening compare
    [[ ! -e "$WORK/$ROAD/premise" ]] && ok "$ROAD: neither entry nor locale was there" ||
      fail "$ROAD: $(cat "$WORK/$ROAD/premise")"
  done
  echo "== TERM=dumb on a host without terminfo"
  use bare-dumb
  START_ENV="TERM=dumb ROADDIR=$WORK/$ROAD"
  START_WRAP="unshare -m $WORK/bare.sh"
  START_REDIR="2>'$WORK/bare-dumb/err'"
  start
  expect_code 125
  grep -qF 'PKG00001.EXE: unknown terminal type "dumb"' "$WORK/bare-dumb/err" &&
    ok "bare-dumb: the message names the program" || fail "bare-dumb: message '$(cat "$WORK/bare-dumb/err")'"
  START_WRAP=""
  START_REDIR=""
else
  echo "no private mount namespace here: the roads without terminfo and locale files are skipped"
fi

# --- Long texts in boxes -------------------------------------------------------------
# A damaged package started from a deep directory: the message names the
# program's path, which wraps in the box. Every line of it is shown, and
# the frame closes.

# box_text TEXT: the text of the double-framed box that shows TEXT on the
# screen, its wrapped rows joined again; the frame's faults on stderr and a
# non-zero status when it does not close.
box_text() {
  local LC_ALL=C.UTF-8
  local -a rows
  mapfile -t rows < <(screen)
  local r=-1 i
  for i in "${!rows[@]}"; do [[ "${rows[i]}" == *"$1"* ]] && r=$i && break; done
  ((r >= 3)) || { echo "no box with '$1'" >&2; return 1; }
  local line=${rows[r]} left right top=$((r - 3)) bottom=-1
  local before=${line%%║*}
  left=${#before}
  before=${line%║*}
  right=${#before}
  for ((i = r; i < ${#rows[@]}; i++)); do [[ "${rows[i]:left:1}" == "╚" ]] && bottom=$i && break; done
  ((bottom > r)) || { echo "no bottom edge below row $((r + 1))" >&2; return 1; }
  local width=$((right - left - 1)) bad=0 want
  [[ "${rows[top]:left:width+2}" == "╔$(printf '═%.0s' $(seq $width))╗" ]] || { echo "top edge open" >&2; bad=1; }
  [[ "${rows[bottom]:left:width+2}" == "╚$(printf '═%.0s' $(seq $width))╝" ]] || { echo "bottom edge open" >&2; bad=1; }
  [[ "${rows[top + 2]:left:1}${rows[top + 2]:right:1}" == "╠╣" ]] || { echo "separator open" >&2; bad=1; }
  for ((i = top + 1; i < bottom; i++)); do
    ((i == top + 2)) && continue
    [[ "${rows[i]:left:1}${rows[i]:right:1}" == "║║" ]] || { echo "side open in row $((i + 1))" >&2; bad=1; }
  done
  ((${#rows[bottom]} == right + 1)) || { echo "something right of the frame" >&2; bad=1; }
  local cols=$((width - 4)) text="" row
  for ((i = r; i <= bottom - 3; i++)); do
    row=${rows[i]:left+3:cols}
    text+=${row%"${row##*[! ]}"}
    [[ "${row: -1}" == " " || ${#row} -lt $cols ]] && text+=$'\n'
  done
  printf '%s' "$text"
  return $bad
}

START_ENV=""
for length in 100 170 230; do
  echo "== a damaged package at a path of $length characters"
  road "deep-$length"
  dir=$DRIVE
  while ((${#dir} + 13 < length - 40)); do dir="$dir/$(printf 'd%.0s' {1..40})"; done
  part=$(printf 'e%.0s' $(seq $((length - 13 - ${#dir} - 1))))
  dir="$dir/$part"
  mkdir -p "$dir"
  head -c -100 "$WORK/pkg.exe" >"$dir/PKG00001.EXE"
  chmod 755 "$dir/PKG00001.EXE"
  DRIVE=$dir
  path="$dir/PKG00001.EXE"
  ((${#path} == length)) || fail "$ROAD: the path is ${#path} characters long"
  start
  expect_screen "The data file is not valid:"
  want="The data file is not valid:"$'\n'"invalid signature:"$'\n'"$path."$'\n'
  if got=$(box_text "The data file is not valid:"); then ok "$ROAD: the frame closes"; else
    fail "$ROAD: the frame does not close"
    screen
  fi
  [[ "$got"$'\n' == "$want" ]] && ok "$ROAD: every line of the message is shown" ||
    fail "$ROAD: the box shows '$got', want '$want'"
  keys Enter
  expect_end 2 yes
done

# --- Alt with a key ----------------------------------------------------------------
# The terminal sends ESC and the key: a key of its own, not Esc. In the menu
# and the boxes it changes nothing; in the entry field it rings the bell.
echo "== Alt keys"
use alt
START_ENV=""
start
pid=$(program_pid)
T pipe-pane -t road -o "cat >> '$WORK/alt/raw'"
opening
# In the menu and in the boxes, each Alt key goes together with the Enter
# after it: a list keeps keys typed ahead, and Enter must still find the
# first entry highlighted.
keys M-x
keys Enter
expect_screen "Enter full path of location"
keys M-a
bells() { tr -cd '\007' <"$WORK/alt/raw" | wc -c; }
bells_are() { [[ "$(bells)" == "$1" ]]; }
wait_until bells_are 1 && ok "alt: Alt+a rang the bell once in the entry field" || fail "alt: $(bells) bells, want 1"
# The refused key drops what was typed after it: X goes once the field
# waits again.
wait_until program_asleep "$pid" || fail "alt: the field did not wait again after the bell"
keys -l X
expect_screen "[C:\\SOFTX"
# Backspace and Enter go together: the field keeps keys typed ahead.
keys BSpace
keys Enter
expect_screen "does not exist. Would you like to create it?"
keys M-n
keys Enter
expect_screen "The software has been successfully copied"
keys M-o
keys Enter
expect_end 0 yes
[[ "$(cat "$DRIVE/SOFT/SUB1/README.TXT" 2>/dev/null)" == hello ]] && ok "alt: the file is in place" ||
  fail "alt: no file: $(ls -R "$DRIVE")"

# --- Standard descriptors closed at start ----------------------------------------
START_ENV=""
while IFS='|' read -r name redirect; do
  echo "== started with $redirect"
  use "closed-$name"
  START_REDIR="$redirect"
  start
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  [[ "$(cat "$DRIVE/SOFT/SUB1/README.TXT" 2>/dev/null)" == hello ]] && ok "$ROAD: the file is in place" ||
    fail "$ROAD: no file: $(ls -R "$DRIVE")"
done <<'EOF'
stderr|2>&-
stdin|<&-
stdin-stderr|<&- 2>&-
stdout-stderr|>&- 2>&-
EOF
START_REDIR=""

finish
