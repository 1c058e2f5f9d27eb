#!/usr/bin/env bash
# A package for 64-bit ARM, built here: the two programs cross-built as a
# publisher builds them (static, stripped, no test switch), a two-disk
# package packed by this machine's packer, checked and unpacked by it,
# then its whole road walked in a real terminal (tmux, 80x25, real keys)
# with the programs run by the user-mode emulator through binfmt_misc.
# Every file arrives byte for byte and mode for mode as packed.
#
# The emulator is registered for this run only: in a binfmt_misc instance
# of a user namespace of its own where the kernel has those, else in the
# machine's (mounted for the run if it is not) under a name of the run's,
# removed at the end. Where neither can be, the emulated road is skipped
# with the reason.
#
#   aarch64_term_test.sh SOURCE_DIR TREE TESSALY_PACK WERROR
set -u
if [[ "${1:-}" == --inside ]]; then
  # The server of the terminal starts here, in the new namespaces: the
  # private instance with the rule of the file $2, then the command.
  rule=$(cat "$2")
  shift 2
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
    printf '%s' "$rule" >/proc/sys/fs/binfmt_misc/register || exit 1
  exec "$@"
fi
SRC=${1:?usage: aarch64_term_test.sh SOURCE_DIR TREE TESSALY_PACK WERROR}
TREE=${2:?usage: aarch64_term_test.sh SOURCE_DIR TREE TESSALY_PACK WERROR}
PACK=${3:?usage: aarch64_term_test.sh SOURCE_DIR TREE TESSALY_PACK WERROR}
WERROR=${4:-OFF}
PROG=""
SELF=$(realpath "$0")
. "$(dirname "$0")/term_lib.sh"
# Every program of the road runs emulated: give each screen more time.
TERM_DEADLINE=${TESSALY_TERM_DEADLINE:-60}
for tool in aarch64-linux-gnu-g++ readelf; do
  command -v "$tool" >/dev/null || {
    echo "$tool not found (scripts/deps.sh aarch64 installs what the cross build needs): skipped"
    exit 77
  }
done
term_setup aarch64
BIN="$TREE/bin"

# binfmt_misc: the magic and mask of a 64-bit little-endian ARM ELF
# executable (ET_EXEC or ET_DYN), given to the emulator; F: the emulator
# is opened now, so that it is found from any directory or root.
NAME="tessaly-aarch64-$$"
MAGIC='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
MASK='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
BINFMT=/proc/sys/fs/binfmt_misc
REGISTERED=""
MOUNTED=""
cleanup() {
  term_cleanup
  [ -n "$REGISTERED" ] && echo -1 >"$BINFMT/$NAME"
  [ -n "$MOUNTED" ] && umount "$BINFMT"
}
trap cleanup EXIT

echo "== the programs built for aarch64"
if "$SRC/tests/shipped_check.sh" "$SRC" "$TREE" "$WERROR" "$SRC/cmake/aarch64-linux-gnu.cmake" "$PACK" \
  >"$WORK/shipped.log" 2>&1; then
  sed 's/^/  /' "$WORK/shipped.log"
  ok "static, stripped, without test switches; the empty package within its size"
else
  cat "$WORK/shipped.log"
  fail "the programs for aarch64"
  finish
fi
for p in tessaly tessaly-sfx; do
  machine=$(readelf -h "$BIN/$p" | sed -n 's/^ *Machine: *//p')
  [[ "$machine" == AArch64 ]] && ok "$p is for AArch64" || fail "$p is for '$machine'"
done

# The disks as a publisher has them: files of several modes, an empty
# one, a binary one, a link, a directory of its own mode.
src="$WORK/src"
mkdir -p "$src/disk1/BIN" "$src/disk1/DOCS" "$src/disk2/DATA/PRIVATE"
echo "read me first" >"$src/disk1/README.TXT"
printf '#!/bin/sh\necho tool\n' >"$src/disk1/BIN/TOOL"
head -c 300000 /dev/urandom >"$src/disk1/DOCS/MANUAL.PDF"
ln -s DOCS/MANUAL.PDF "$src/disk1/MANUAL.LNK"
seq 1 20000 >"$src/disk2/DATA/NUMBERS.TXT"
: >"$src/disk2/DATA/EMPTY"
echo "keys" >"$src/disk2/DATA/PRIVATE/KEYS.TXT"
chmod 644 "$src/disk1/README.TXT"
chmod 750 "$src/disk1/BIN/TOOL"
chmod 600 "$src/disk1/DOCS/MANUAL.PDF"
chmod 640 "$src/disk2/DATA/NUMBERS.TXT"
chmod 700 "$src/disk2/DATA/PRIVATE"

# DIR holds what the disks unpacked into: the same names, types, modes,
# sizes, link targets and bytes as the sources.
expect_as_packed() {
  local what=$1 dir=$2 disk want got
  for disk in 1 2; do
    want=$(tree_listing "$src/disk$disk")
    got=$(tree_listing "$dir/DISK$disk" 2>/dev/null)
    [[ "$got" == "$want" ]] && ok "$what: disk $disk's names, types, modes and sizes as packed" ||
      fail "$what: disk $disk differs:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    diff -r --no-dereference "$src/disk$disk" "$dir/DISK$disk" >/dev/null &&
      ok "$what: disk $disk's bytes as packed" || fail "$what: disk $disk's contents differ"
  done
}

echo "== a two-disk package packed here"
road aarch64
if ! "$PACK" build -o "$DRIVE/PKG00001.EXE" --images "$BIN" --short-description "Sample Suite" \
  --destination 'C:\SOFT' --readme README.TXT --disk "$src/disk1,subdir=DISK1" \
  --disk "$src/disk2,subdir=DISK2" >"$WORK/pack.log" 2>&1; then
  cat "$WORK/pack.log"
  fail "packing with the aarch64 images"
  finish
fi
"$PACK" list "$DRIVE/PKG00001.EXE" >"$WORK/list.log" 2>&1
# The images the cross build made are marked as this version's, for aarch64.
version=$("$PACK" --version | sed -n 's/^tessaly-pack //p')
grep -qx 'Architecture: *aarch64' "$WORK/list.log" && grep -qxF "Image mark:           tessaly $version" "$WORK/list.log" &&
  ok "list: the program image is tessaly $version for aarch64" ||
  fail "list: the program image's architecture or mark not named: $(cat "$WORK/list.log")"
[[ $(grep -c "^Disk [12]: .*, disk archive, aarch64, tessaly-sfx ${version//./\\.}\$" "$WORK/list.log") == 2 ]] &&
  ok "list: both disk archives carry tessaly-sfx $version for aarch64" ||
  fail "list: the disks' architecture or mark: $(cat "$WORK/list.log")"
"$PACK" verify "$DRIVE/PKG00001.EXE" >"$WORK/verify.log" 2>&1 &&
  grep -q 'sound: 2 disks' "$WORK/verify.log" && ok "verify: sound" || fail "verify: $(cat "$WORK/verify.log")"
if "$PACK" extract "$DRIVE/PKG00001.EXE" "$WORK/extracted" >"$WORK/extract.log" 2>&1; then
  expect_as_packed extract "$WORK/extracted"
else
  fail "extract: $(cat "$WORK/extract.log")"
fi

# How the programs will run here: natively on such a machine, else under
# the emulator through binfmt_misc, or not at all (the reason in SKIP).
SKIP=""
emulation() {
  if [[ "$(uname -m)" == aarch64 ]]; then
    return
  fi
  local qemu
  qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64) || {
    SKIP="no qemu-aarch64-static (TESSALY_WITH_TOOLS=1 scripts/deps.sh aarch64 installs it)"
    return
  }
  qemu=$(realpath "$qemu")
  printf '%s' ":$NAME:M::$MAGIC:$MASK:$qemu:F" >"$WORK/rule"
  # A private instance: the terminal's server starts in namespaces of its
  # own, and the rule goes with them.
  if unshare --user --map-root-user --mount -- "$SELF" --inside "$WORK/rule" "$BIN/tessaly-sfx" --version \
    >/dev/null 2>&1; then
    START_LAUNCH="unshare --user --map-root-user --mount -- $SELF --inside $WORK/rule"
    echo "binfmt_misc: a private instance in a user namespace"
    return
  fi
  if [[ $(id -u) != 0 ]]; then
    SKIP="binfmt_misc has no private instance on this kernel, and the machine's needs root"
    return
  fi
  if [[ ! -e "$BINFMT/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$BINFMT" 2>/dev/null && MOUNTED=yes || {
      SKIP="binfmt_misc cannot be mounted here"
      return
    }
  fi
  if ! cat "$WORK/rule" >"$BINFMT/register" 2>/dev/null; then
    SKIP="the kernel refuses a binfmt_misc rule here"
    return
  fi
  REGISTERED=yes
  echo "binfmt_misc: the machine's instance, as $NAME for this run"
  "$BIN/tessaly-sfx" --version >/dev/null 2>&1 || SKIP="the emulator does not start aarch64 programs here"
}

echo "== the package's road under emulation"
emulation
if [ -n "$SKIP" ]; then
  echo "skipped: the road under emulation: $SKIP"
else
  readme_road README.TXT DISK1
  expect_as_packed "the program's copy" "$DRIVE/SOFT"
  expect_drive_holds PKG00001.EXE SOFT
fi
if ((FAILS == 0)) && [ -n "$SKIP" ]; then
  echo "all other checks passed"
  exit 77
fi
finish
