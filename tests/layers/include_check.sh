#!/usr/bin/env bash
# include_check.sh COMPILER UNSEEN SEEN FLAGS...
# Compiles a one-line source that includes UNSEEN with FLAGS: it must fail
# because the header is not found. The same with SEEN must compile.
#
# include_check.sh --relative ROOT FOLDER...
# No source or header below ROOT/FOLDER includes a header by a path from
# its own folder ("../console/console.h", or "console.h" beside it): the
# compiler looks there before any include folder, so such an include
# reaches past the layers. Headers are named from the top of the tree.
set -u
if [ "${1:-}" = --relative ]; then
  root=$2
  shift 2
  found=$(cd "$root" && find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
    xargs -0 grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
    while IFS= read -r line; do
      file=${line%%:*}
      header=$(sed -E 's/^[^"]*"([^"]*)".*/\1/' <<<"$line")
      if [[ "$header" == *..* || -e "$(dirname "$file")/$header" ]]; then
        echo "$line"
      fi
    done)
  if [ -n "$found" ]; then
    echo "FAIL: headers included by a path from the including file's folder:"
    echo "$found"
    exit 1
  fi
  echo "ok: every header is included by its name from the top of the tree"
  exit 0
fi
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
