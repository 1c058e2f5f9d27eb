#!/usr/bin/env bash
# Drives console_demo in a real terminal (tmux, 80x25) with real keys and
# checks the screen, the colours, the decoded keys and that the terminal is
# back in its normal mode afterwards.
set -u

DEMO=${1:?usage: console_term_test.sh CONSOLE_DEMO}
PACK=""
PROG=""
. "$(dirname "$0")/term_lib.sh"
term_setup term
TERM_DEADLINE=${TESSALY_TERM_DEADLINE:-10}

screen_sgr_matches() { screen_exact | grep -qP -- "$1"; }
keys_logged_above() { (($(grep -c '^key ' "$WORK/log" 2>/dev/null) > $1)); }
log_has() { grep -qxF -- "$1" "$WORK/log" 2>/dev/null; }

expect_log() { if wait_until log_has "$1"; then ok "$2"; else fail "$2: no line '$1'"; cat "$WORK/log"; fi; }

# Starts the demo in a fresh session of the given size and environment.
start() {
  local cols=$1 rows=$2
  shift 2
  rm -f "$WORK/log" "$WORK/stty"
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))  # a fresh server for each run
  T new-session -d -s road -x "$cols" -y "$rows" \
    "env $* '$DEMO' '$WORK/log'; stty -a > '$WORK/stty'; echo DEMO-EXITED; exec sleep 600"
  T set -g window-size manual 2>/dev/null
  expect_screen "Keys are shown here; F10 goes on."
}

# Sends one key and waits for the key word it must give.
key() {
  local name=$1 word=$2
  local before
  before=$(grep -c '^key ' "$WORK/log" 2>/dev/null)
  T send-keys -t road "$name"
  if wait_until keys_logged_above "$before"; then
    local got
    got=$(grep '^key ' "$WORK/log" | tail -n 1)
    [[ "$got" == "key $word" ]] && ok "key $name -> $word" || fail "key $name gave '$got', want $word"
  else
    fail "key $name gave nothing"; tail -n 3 "$WORK/log"
  fi
}

normal_mode_after_exit() {
  if wait_until test -s "$WORK/stty"; then
    if grep -Eq '(^| )icanon( |;|$)' "$WORK/stty" && grep -Eq '(^| )echo( |;|$)' "$WORK/stty"; then
      ok "terminal back in normal mode (icanon echo)"
    else
      fail "terminal left in raw mode:"
      cat "$WORK/stty"
    fi
  else
    fail "demo did not end"
  fi
}

SGR='(\e\[[0-9;]*m)*'

echo "== colour, UTF-8, 80x25"
start 80 25 LANG=C.UTF-8
screen | grep -q '╔═*╗' && screen | grep -q '╟─*╢' && screen | grep -q '║' &&
  ok "box-drawing glyphs" || fail "box-drawing glyphs missing"
key a 1E61
key A 1E41
key 1 0231
key Enter 1C0D
key Escape 011B
key F1 3B00
key F3 3D00
key PPage 4900
key NPage 5100
key Tab 0F09
key BSpace 0E08
key Home 4700
key End 4F00
key Up 4800
key Down 5000
key Left 4B00
key Right 4D00
key DC 5300
key IC 5200
key C-c 0000
key C-Up 4800
key F10 4400
expect_screen "Do you want to go on?"
if wait_until screen_sgr_matches "44m${SGR}Yes${SGR}[^N]*47m${SGR} *No"; then
  ok "selected button Yes in swapped colours"
else
  fail "selected button not shown reversed"
  screen_exact | grep Yes | cat -v
fi
T send-keys -t road Right
if wait_until screen_sgr_matches "44m${SGR}No" && ! screen_sgr_matches "44m${SGR}Yes"; then
  ok "Right selects No"
else
  fail "Right did not move the selection"
fi
T send-keys -t road y
if wait_until screen_sgr_matches "44m${SGR}Yes"; then ok "hot letter y selects Yes"; else fail "hot letter y"; fi
T send-keys -t road Enter
expect_log "yesno 1" "Yes/No box answered Yes"
expect_screen "Word: ["
T send-keys -t road -l 'ab%'
expect_screen "Word: [ab%"
T send-keys -t road BSpace
expect_screen "Word: [ab  "
# Typed ahead: Home empties the field (no bell), the letters follow at once.
T send-keys -t road Home
T send-keys -t road -l 'PHXWWGQ'
expect_screen "Word: [PHXWWQ]"
T send-keys -t road Enter
expect_log "edit 1C 'PHXWWQ'" "entry field text and ending key"
expect_log "closed" "demo closed the screen"
expect_screen "Demo finished."
normal_mode_after_exit

echo "== monochrome, plain ASCII, ended by SIGTERM"
start 80 25 LANG=C NO_COLOR=1
screen | grep -q '^ +=*+' && screen | grep -q '^ +-*+' && ok "ASCII frame" || { fail "ASCII frame"; screen | head -3; }
key F10 4400
expect_screen "Do you want to go on?"
# The box (dark on light) is in reverse video, the selected button (its
# colours swapped) is not: it stands out either way.
if wait_until screen_sgr_matches "\e\[7m[^Y]*\e\[0m${SGR}Yes\e\[7m"; then ok "mono: selected button stands out of the reversed box"; else
  fail "mono: selected button not told apart"
  screen_exact | grep Yes | cat -v
fi
PID=$(sed -n 's/^pid //p' "$WORK/log")
kill -TERM "$PID"
expect_log "signal 15" "SIGTERM reaches the stop handler"
normal_mode_after_exit

echo "== larger terminal: centred; too small: notice, keys dropped, exact redraw"
start 100 31 LANG=C.UTF-8
if screen | sed -n 4p | grep -q '^           ╔'; then ok "picture centred"; else fail "picture not centred"; screen | sed -n 1,5p; fi
key x 2D78
expect_screen "Last key: 2D78"
BEFORE=$(screen)
T resize-window -t road -x 70 -y 20
expect_screen "This terminal has 70x20; the program needs at least 80x25."
PID=$(sed -n 's/^pid //p' "$WORK/log")
READ=$(bytes_read "$PID")
T send-keys -t road q
# The terminal grows back only once q has been read and dropped.
key_taken "$PID" "$READ" 1 || fail "q was not read while too small"
T resize-window -t road -x 100 -y 31
expect_screen "Keys are shown here; F10 goes on."
key b 3062
expect_screen "Last key: 3062"
grep -qx 'key 1071' "$WORK/log" && fail "a key typed while too small was acted on" || ok "key typed while too small dropped"
AFTER=$(screen | sed 's/Last key: 3062/Last key: 2D78/')
[[ "$BEFORE" == "$AFTER" ]] && ok "screen redrawn exactly after growing" || { fail "screen differs after growing"; diff <(echo "$BEFORE") <(echo "$AFTER"); }
T send-keys -t road F10
expect_screen "Do you want to go on?"
T send-keys -t road Enter
expect_screen "Word: ["
T send-keys -t road Escape
expect_log "edit 01 ''" "Esc ends the entry field"
normal_mode_after_exit

finish
