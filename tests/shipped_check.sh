#!/usr/bin/env bash
# What a package carries, built as a publisher builds it (a plain Release
# build, no test seams): tessaly and tessaly-sfx are static executables
# without a dynamic loader, read no test switch, tessaly-sfx is a musl
# program without the C++ runtime within 256 KiB, an empty one-disk package
# stays within 1.25 MiB, and the demo package carries no test switch either.
#
#   shipped_check.sh SOURCE_DIR BUILD_DIR [WERROR [TOOLCHAIN PACK]]
# With a toolchain file the two programs are built for that machine and
# packed by the host's packer PACK (--images).
set -uo pipefail
src=$1
build=$2
werror=${3:-OFF}
toolchain=${4:-}
pack=${5:-}

fail=0
ok() { echo "ok: $*"; }
bad() {
  echo "FAIL: $*"
  fail=1
}
# at_most WHAT FILE LIMIT: FILE takes at most LIMIT bytes.
at_most() {
  local size
  size=$(stat -c %s "$2")
  if [ "$size" -le "$3" ]; then
    ok "$1 takes $size bytes (at most $3)"
  else
    bad "$1 takes $size bytes, more than $3"
  fi
}

configure=(-DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF -DTESSALY_TEST_SEAMS=OFF -DTESSALY_STATIC=ON
  -DTESSALY_SFX_LIBC=musl -DTESSALY_WERROR="$werror")
targets=(tessaly tessaly-sfx tessaly-pack)
if [ -n "$toolchain" ]; then
  configure+=(--toolchain "$toolchain")
  targets=(tessaly tessaly-sfx)
fi
if ! cmake -S "$src" -B "$build" "${configure[@]}" >"$build.log" 2>&1 ||
  ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >>"$build.log" 2>&1; then
  tail -n 40 "$build.log"
  echo "FAIL: the Release build of the shipped programs failed"
  exit 1
fi
bin="$build/bin"
[ -n "$pack" ] || pack="$bin/tessaly-pack"

for p in tessaly tessaly-sfx; do
  if readelf -lW "$bin/$p" | grep -q INTERP; then
    bad "$p asks for a dynamic loader"
  else
    ok "$p is static"
  fi
  if readelf -dW "$bin/$p" 2>/dev/null | grep -q NEEDED; then
    bad "$p needs a shared library: $(readelf -dW "$bin/$p" | grep NEEDED | tr -s ' ' | tr '\n' ' ')"
  fi
  if grep -q TESSALY_FAULT_ "$bin/$p"; then
    bad "$p reads a test switch"
  else
    ok "$p reads no test switch"
  fi
  if readelf -SW "$bin/$p" | grep -q '\.symtab'; then
    bad "$p is not stripped"
  fi
done

# tessaly-sfx, as every disk archive carries it: small, and musl's alone.
# The stripped file names no part of the C++ runtime (its symbol
# versions, its string type, its exception handling and type names) and
# none of glibc; the link map says which C library and which of zstd's
# objects were taken.
sfx="$bin/tessaly-sfx"
at_most tessaly-sfx "$sfx" 262144
runtime=$(grep -a -o -E 'GLIBCXX_[0-9.]+|CXXABI_[0-9.]+|libstdc\+\+|basic_string|__gxx_personality|__cxa_throw|St9exception|GLIBC_[0-9.]+|glibc' "$sfx" | sort -u |
  tr '\n' ' ')
if [ -n "$runtime" ]; then
  bad "tessaly-sfx carries the C++ runtime or glibc: $runtime"
else
  ok "tessaly-sfx carries neither the C++ runtime nor glibc"
fi
map="$sfx.map"
if [ ! -f "$map" ]; then
  bad "tessaly-sfx has no link map ($map): it was not linked with musl"
else
  # Every archive the link took objects from.
  archives=$(grep -o -E '[^ (]*\.a\(' "$map" | sed 's/($//' | sort -u)
  if grep -q -E -- '-linux-musl/libc\.a$' <<<"$archives"; then
    ok "tessaly-sfx is linked with musl's C library"
  else
    bad "tessaly-sfx's link map names no object of musl's libc.a"
  fi
  others=$(grep -E '/lib(c|stdc\+\+|supc\+\+|pthread)\.a$' <<<"$archives" | grep -v -E -- '-linux-musl/libc\.a$' | tr '\n' ' ')
  [ -z "$others" ] || bad "tessaly-sfx takes objects of another C or C++ library: $others"
  legacy=$(grep -o -E 'libzstd\.a\(zstd_v0[0-9]\.o\)' "$map" | sort -u | tr '\n' ' ')
  if [ -n "$legacy" ]; then
    bad "tessaly-sfx takes zstd's legacy decoders: $legacy"
  else
    ok "tessaly-sfx takes none of zstd's legacy decoders"
  fi
fi

work="$build/empty-package"
rm -rf "$work"
mkdir -p "$work/disk"
if "$pack" build -o "$work/EMPTY.EXE" --images "$bin" --disk "$work/disk,subdir=D1" >"$work/pack.log" 2>&1; then
  at_most "an empty one-disk package" "$work/EMPTY.EXE" 1310720
  # Stripped as they are, both images still say what they are.
  "$pack" list "$work/EMPTY.EXE" >"$work/list.log" 2>&1
  if grep -q '^Image mark: *tessaly [^ ]' "$work/list.log" &&
    grep -q '^Disk 1: .*, disk archive, [^,]*, tessaly-sfx [^ ]*$' "$work/list.log"; then
    ok "both images carry their marks"
  else
    bad "the images' marks are not found: $(cat "$work/list.log")"
  fi
else
  cat "$work/pack.log"
  bad "tessaly-pack could not build an empty package"
fi
if [ -n "$toolchain" ]; then
  # A tree for another machine: its two images and the empty package the
  # host's packer makes of them are all there is to check.
  rm -rf "$work"
  exit "$fail"
fi
rm -rf "$work"

# The demo package as its own script packs it from this tree: neither the
# program nor any disk archive in it reads a test switch.
if "$src/examples/demo/build.sh" "$build" >"$build/demo.log" 2>&1; then
  if grep -q TESSALY_FAULT_ "$build/demo/DEMO.EXE"; then
    bad "the demo package DEMO.EXE reads a test switch"
  else
    ok "the demo package DEMO.EXE reads no test switch"
  fi
else
  cat "$build/demo.log"
  bad "the demo package could not be packed"
fi
rm -rf "$build/demo"
exit "$fail"
