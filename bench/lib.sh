# Shared by the benchmark scripts (sourced): rows in bench/run's format,
# timing, medians and ratios, and the tree of many small files. The script
# defines say() for its messages.

row() { printf '%s\t%s\t%s\t%s\n' "$@"; }
now() { date +%s%N; }
# Milliseconds of one run of the command, its output dropped; a failing run
# ends the benchmark.
run_ms() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1 || { say "failed: $*"; exit 1; }
  end=$(now)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# headers_tree DIR: thousands of small files, a copy of the system headers
# with links resolved and names that differ only in letter case dropped (a
# package refuses them).
headers_tree() {
  mkdir -p "$1"
  cp -rL /usr/include/. "$1"/ 2>/dev/null || true
  find "$1" -xtype l -delete
  (cd "$1" && find . | sort -f | awk '{ l = tolower($0); if (l == prev) print; prev = l }' | xargs -r rm -rf)
}
