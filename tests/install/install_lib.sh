# Helpers of the install tests, sourced by each: a scratch directory, the
# checks and their summary (the terminal tests' own), and a package built,
# verified and extracted with the tools of an installed prefix.
# shellcheck source=../term/term_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../term/term_lib.sh"

install_setup() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-$1.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
}

# Every file below a directory (links too), relative and sorted.
files_below() { (cd "$1" && find . ! -type d | sort); }

# PREFIX/bin/tessaly-pack builds a package with its default images from a
# tree with an installer and two names equal but for letter case, then
# verifies and extracts it; what unpacks is the tree.
package_road() {
  local prefix=$1 label=$2
  local pack=$prefix/bin/tessaly-pack src=$WORK/$label-src out=$WORK/$label-out pkg=$WORK/$label.EXE
  mkdir -p "$src/Pod" "$src/pod"
  printf '#!/bin/sh\necho installed\n' >"$src/INSTALL"
  chmod 755 "$src/INSTALL"
  echo module >"$src/Pod/Text.pm"
  echo manual >"$src/pod/text.pod"
  if "$pack" build -o "$pkg" --installer INSTALL --disk "$src" 2>"$WORK/$label.err"; then
    ok "$label: built with the default images"
  else
    fail "$label: build: $(cat "$WORK/$label.err")"
    return
  fi
  grep -q "'Pod' and 'pod' differ only in letter case" "$WORK/$label.err" &&
    ok "$label: the case twins warned about" || fail "$label: no warning about Pod and pod"
  local image=$prefix/lib/tessaly/tessaly
  cmp -s -n "$(stat -c %s "$image")" "$image" "$pkg" &&
    ok "$label: the program image is $image" || fail "$label: the package does not start with $image"
  [ "$("$pack" verify "$pkg" 2>&1)" = "$pkg: not signed"$'\n'"$pkg: sound: 1 disk, every byte as recorded" ] &&
    ok "$label: verify" || fail "$label: verify: $("$pack" verify "$pkg" 2>&1)"
  if "$pack" extract "$pkg" "$out" >/dev/null 2>"$WORK/$label.err" && diff -r "$src" "$out" >/dev/null; then
    ok "$label: extracted as packed"
  else
    fail "$label: extract: $(cat "$WORK/$label.err")"
  fi
}
