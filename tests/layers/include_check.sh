#!/usr/bin/env bash
# include_check.sh COMPILER UNSEEN SEEN FLAGS...
# Compiles a one-line source that includes UNSEEN with FLAGS: it must fail
# because the header is not found. The same with SEEN must compile.
set -u
cxx=$1 unseen=$2 seen=$3
shift 3
compile() {
  local header=$1
  shift
  printf '#include "%s"\n' "$header" | "$cxx" -std=c++20 -fsyntax-only -x c++ "$@" - 2>&1
}

if ! out=$(compile "$seen" "$@"); then
  echo "FAIL: $seen should be found:"
  echo "$out"
  exit 1
fi
if out=$(compile "$unseen" "$@"); then
  echo "FAIL: $unseen was found; the layer may include it"
  exit 1
fi
if ! grep -q "No such file" <<<"$out"; then
  echo "FAIL: $unseen failed for another reason:"
  echo "$out"
  exit 1
fi
echo "ok: $unseen is out of reach, $seen is not"
