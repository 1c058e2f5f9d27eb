#!/usr/bin/env bash
# The main road of a distribution program in a real terminal, with the
# program under valgrind's memcheck: it must end as on its own (exit code 0,
# nothing left, terminal back in normal mode) with no error and no leak
# reported. The disk archives it runs are not traced there; the tools and a
# disk archive are checked on their own afterwards.
set -u

# TESSALY and TESSALY_SFX are the programs under memcheck (of a static
# build, its dynamic twins); the disk archive is made with TESSALY_SFX.
PACK=${1:?usage: valgrind_road.sh TESSALY_PACK TESSALY [TESSALY_SFX]}
PROG=${2:?usage: valgrind_road.sh TESSALY_PACK TESSALY [TESSALY_SFX]}
SFX=${3:-$(dirname "$PACK")/tessaly-sfx}
command -v valgrind >/dev/null 2>&1 || {
  echo "valgrind not found: skipped"
  exit 77
}
# A program built with the address sanitizer cannot run under valgrind.
if grep -q __asan_init "$PROG"; then
  echo "the program is built with the address sanitizer: skipped"
  exit 77
fi
# Everything is many times slower under valgrind.
export TESSALY_TERM_DEADLINE=${TESSALY_TERM_DEADLINE:-180}
. "$(dirname "$0")/term_lib.sh"
term_setup valgrind

# One log per process: a child between fork and exec is still traced.
START_WRAP="valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
--error-exitcode=97 --trace-children=no --log-file=$WORK/memcheck.%p.log"

echo "== main road under memcheck"
main_road

logs=("$WORK"/memcheck.*.log)
if [[ ! -e "${logs[0]}" ]]; then
  fail "no memcheck log written"
else
  pid=$(cat "$WORK/main/pid" 2>/dev/null)
  log="$WORK/memcheck.$pid.log"
  if grep -q "ERROR SUMMARY: 0 errors" "$log" 2>/dev/null; then
    ok "memcheck: no error in the program"
  else
    fail "memcheck: errors reported"
    cat "$log" 2>/dev/null
  fi
  if grep -Eq "(definitely|indirectly) lost: [1-9]" "$log"; then
    fail "memcheck: memory leaked"
    cat "$log"
  else
    ok "memcheck: no leak"
  fi
  # The other logs are of the children; one that ended before its exec
  # has a summary.
  for other in "${logs[@]}"; do
    [[ "$other" == "$log" ]] && continue
    if grep -q "ERROR SUMMARY" "$other"; then
      fail "memcheck: a child ended before its exec"
      cat "$other"
    fi
  done
fi

# The tools on the main road's files: packing a disk archive, unpacking it,
# packing and listing a distribution program.
echo "== the tools under memcheck"
memcheck() {
  local name=$1
  shift
  valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=97 \
    --log-file="$WORK/tool-$name.log" "$@" >"$WORK/tool-$name.out" 2>&1
  local code=$?
  if [[ $code == 0 ]] && grep -q "ERROR SUMMARY: 0 errors" "$WORK/tool-$name.log"; then
    ok "$name: no error, no leak"
  else
    fail "$name: exit code $code"
    cat "$WORK/tool-$name.out" "$WORK/tool-$name.log"
  fi
}
memcheck "pack disk" "$PACK" disk "$WORK/main/disk1" -o "$WORK/DISK1.EXE" --sfx "$SFX"
memcheck "disk archive" "$WORK/DISK1.EXE" -d -o "$WORK/unpacked"
[[ "$(cat "$WORK/unpacked/DOCS/MANUAL.TXT" 2>/dev/null)" == "the manual" ]] && ok "disk archive: files unpacked" ||
  fail "disk archive: files missing"
memcheck "pack build" "$PACK" build -o "$WORK/PKG.EXE" --stub "$PROG" --sfx "$SFX" --disk "$WORK/main/disk1,subdir=A" \
  --disk "$WORK/main/disk2.sh,name=DISK2.EXE"
memcheck "pack list" "$PACK" list "$WORK/PKG.EXE"

finish
