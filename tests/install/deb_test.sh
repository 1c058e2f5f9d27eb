#!/usr/bin/env bash
# The Debian package as cpack makes it from the build tree: its fields and
# contents, and, unpacked into a scratch root, its tools build, verify and
# extract a package.
#   deb_test.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/install_lib.sh"
build=$(realpath "$1")
install_setup deb
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || {
    echo "$tool not found (scripts/deps.sh installs it): skipped"
    exit 77
  }
done

if (cd "$WORK" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/cpack") >"$WORK/cpack.log" 2>&1; then
  ok "cpack -G DEB"
else
  fail "cpack: $(cat "$WORK/cpack.log")"
  finish
fi
debs=("$WORK"/cpack/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] && ok "one package: ${debs[0]##*/}" || fail "packages: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = tessaly ] && ok "Package: tessaly" || fail "Package: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
  *libarchive*libzstd* | *libzstd*libarchive*) ok "Depends names the packer's libraries" ;;
  *) fail "Depends: $depends" ;;
esac
case $depends in
  *libsodium*) ok "Depends names libsodium, which checks signatures" ;;
  *) fail "Depends: $depends" ;;
esac
[ "$(dpkg-deb -f "$deb" Recommends)" = openssh-client ] && ok "Recommends: openssh-client (ssh-keygen signs)" ||
  fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

dpkg-deb -x "$deb" "$WORK/root"
expected="./usr/bin/tessaly-pack
./usr/lib/tessaly/tessaly
./usr/lib/tessaly/tessaly-sfx
./usr/share/bash-completion/completions/tessaly-pack
./usr/share/doc/tessaly/changelog.gz
./usr/share/doc/tessaly/copyright
./usr/share/man/man1/tessaly-pack.1.gz
./usr/share/man/man1/tessaly-sfx.1.gz
./usr/share/man/man1/tessaly.1.gz"
got=$(files_below "$WORK/root")
[ "$got" = "$expected" ] && ok "the contents" || fail "the contents: $got"
for page in "$WORK"/root/usr/share/man/man1/*.gz; do
  gzip -t "$page" && ok "${page##*/} decompresses" || fail "${page##*/} is no gzip file"
done

# As Debian's policy asks: the copyright file in the machine-readable
# format, and the changelog compressed, its first entry this version.
doc=$WORK/root/usr/share/doc/tessaly
head -n1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' &&
  ok "copyright: machine-readable" || fail "copyright: $(head -n1 "$doc/copyright")"
version=$(dpkg-deb -f "$deb" Version)
first=$(gzip -dc "$doc/changelog.gz" | head -n1)
case $first in
  "tessaly ($version) "*) ok "changelog.gz: $first" ;;
  *) fail "changelog.gz: first line '$first', the package is $version" ;;
esac

package_road "$WORK/root/usr" deb
finish
