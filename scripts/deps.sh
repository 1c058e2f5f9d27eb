#!/usr/bin/env bash
# Installs what building and testing Tessaly needs, when it is missing.
# As root it uses apt-get; otherwise it names the Debian packages to install.
set -euo pipefail

# The static programs link the archives of libc6-dev, libzstd-dev and
# libncurses-dev (libtinfo.a). The terminal roads look at processes with
# procps (ps, pgrep).
packages=(cmake g++ make pkg-config libc6-dev libncurses-dev libzstd-dev libarchive-dev libgtest-dev tmux
  libarchive-tools procps)
if [ "${TESSALY_WITH_TOOLS:-0}" = 1 ]; then
  # Fuzzing and memory checks; a static shell for the empty-root road; the
  # Debian package's tools (dpkg-shlibdeps, file for cpack), the manual
  # pages' renderer and Ansible for the install roads.
  packages+=(clang libclang-rt-14-dev valgrind clang-format busybox-static dpkg-dev file groff-base ansible-core)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
