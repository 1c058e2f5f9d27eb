#!/usr/bin/env bash
# Installs what building and testing Tessaly needs, when it is missing.
# As root it uses apt-get; otherwise it names the Debian packages to install.
#
#   scripts/deps.sh [ARCH...]
# Each ARCH (aarch64) adds what a build of the packaged programs for that
# machine needs: Debian's cross compiler and the target's libraries, with
# the target added to dpkg's architectures. TESSALY_WITH_TOOLS=1 adds the
# test tools, and for each ARCH the user-mode emulator that runs its
# programs here.
set -euo pipefail

# The static programs link the archives of libc6-dev, libzstd-dev and
# libncurses-dev (libtinfo.a); tessaly-sfx links musl (musl-tools). The
# terminal roads look at processes with procps (ps, pgrep). The packer
# checks signatures with libsodium and signs through ssh-keygen
# (openssh-client), which the signing tests run too.
packages=(cmake g++ make pkg-config libc6-dev libncurses-dev libzstd-dev libarchive-dev libgtest-dev tmux
  libarchive-tools procps musl-tools libsodium-dev openssh-client)
if [ "${TESSALY_WITH_TOOLS:-0}" = 1 ]; then
  # Fuzzing and memory checks; a static shell for the empty-root road; the
  # Debian package's tools (dpkg-shlibdeps, file for cpack), the manual
  # pages' renderer and Ansible for the install roads; a FAT image for the
  # destination without links (mkfs.vfat, and fusefat where the kernel has
  # no FAT driver).
  packages+=(clang libclang-rt-14-dev valgrind clang-format busybox-static dpkg-dev file groff-base ansible-core
    dosfstools fusefat)
fi

host=$(dpkg --print-architecture 2>/dev/null || echo unknown)
foreign=()
for arch in "$@"; do
  case $arch in
  aarch64 | arm64) debian=arm64 triplet=aarch64-linux-gnu ;;
  *)
    echo "deps.sh: no toolchain for '$arch' (cmake/ holds the ones there are)" >&2
    exit 2
    ;;
  esac
  # On the machine itself the host's packages build for it.
  [ "$debian" = "$host" ] && continue
  foreign+=("$debian")
  packages+=("g++-$triplet" "libc6-dev:$debian" "libncurses-dev:$debian" "libzstd-dev:$debian" "musl-dev:$debian")
  [ "${TESSALY_WITH_TOOLS:-0}" = 1 ] && packages+=(qemu-user-static)
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

added=()
for debian in "${foreign[@]}"; do
  dpkg --print-foreign-architectures 2>/dev/null | grep -qx "$debian" || added+=("$debian")
done

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  for debian in "${added[@]}"; do
    echo "Adding the architecture $debian to dpkg" >&2
    dpkg --add-architecture "$debian"
  done
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # A new architecture has no package lists until the update.
  if [ ${#added[@]} -gt 0 ]; then
    apt-get update -qq
  else
    apt-get update -qq || true
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  for debian in "${added[@]}"; do
    echo "Add the architecture first with: sudo dpkg --add-architecture $debian && sudo apt-get update" >&2
  done
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
