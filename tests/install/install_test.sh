#!/usr/bin/env bash
# cmake --install into a scratch prefix: the packer in bin/, the two
# program images in lib/tessaly/ as built, the manual pages and the bash
# completion; the installed packer finds its images there.
#   install_test.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/install_lib.sh"
build=$(realpath "$1")
install_setup install

if cmake --install "$build" --prefix "$WORK/usr" >"$WORK/install.log" 2>&1; then
  ok "installed"
else
  fail "cmake --install: $(cat "$WORK/install.log")"
  finish
fi
expected="./bin/tessaly-pack
./lib/tessaly/tessaly
./lib/tessaly/tessaly-sfx
./share/bash-completion/completions/tessaly-pack
./share/doc/tessaly/changelog.gz
./share/doc/tessaly/copyright
./share/man/man1/tessaly-pack.1.gz
./share/man/man1/tessaly-sfx.1.gz
./share/man/man1/tessaly.1.gz"
got=$(files_below "$WORK/usr")
[ "$got" = "$expected" ] && ok "the layout" || fail "the layout: $got"
for image in tessaly tessaly-sfx; do
  cmp -s "$build/bin/$image" "$WORK/usr/lib/tessaly/$image" &&
    ok "$image installed as built" || fail "$image differs from the build's"
done

package_road "$WORK/usr" installed

# Without its images' directory the packer names where it looked.
mv "$WORK/usr/lib/tessaly" "$WORK/usr/lib/elsewhere"
if "$WORK/usr/bin/tessaly-pack" build -o "$WORK/NONE.EXE" --disk "$WORK/installed-src" 2>"$WORK/none.err"; then
  fail "built without images"
else
  grep -q "$WORK/usr/bin/tessaly" "$WORK/none.err" &&
    ok "no images: the place looked in is named" || fail "no images: $(cat "$WORK/none.err")"
fi
[ ! -e "$WORK/NONE.EXE" ] && ok "no images: nothing written" || fail "no images: a package was written"
finish
