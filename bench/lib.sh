# Shared by the benchmark scripts (sourced): rows in bench/run's format,
# timing, medians and ratios, the scale of the generated trees and where
# they are. The script defines say() for its messages.
#
# The knobs every script reads (bench/README.md describes them):
#   BENCH_SCALE    factor of the generated trees' sizes (default 1)
#   BENCH_N        paired runs of each comparison (default 3)
#   BENCH_TINY_N   paired runs on the 1,000,000 tiny files (default 1)
#   BENCH_QUICK=1  a smoke run: scale 0.002 and one run, unless set
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  : "${BENCH_SCALE:=0.002}" "${BENCH_N:=1}"
fi
bench_scale=${BENCH_SCALE:-1}
bench_n=${BENCH_N:-3}
bench_tiny_n=${BENCH_TINY_N:-1}
if ! [[ $bench_scale =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] || ! awk -v s="$bench_scale" 'BEGIN { exit !(s > 0) }'; then
  echo "BENCH_SCALE must be a number above 0, not '$bench_scale'" >&2
  exit 2
fi
for knob in "$bench_n" "$bench_tiny_n"; do
  [[ $knob =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_N and BENCH_TINY_N count runs, not '$knob'" >&2; exit 2; }
done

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
# scaled COUNT LEAST: COUNT times the scale, rounded, at least LEAST.
scaled() { awk -v c="$1" -v s="$bench_scale" -v m="$2" 'BEGIN { v = int(c * s + 0.5); print (v < m) ? m : v }'; }
# tree_size NAME: what bench_trees is given for the tree NAME at this scale:
# files, or for the large tree the MiB of each of its three files.
tree_size() {
  case $1 in
    small) scaled 100000 100 ;;
    share) scaled 58000 100 ;;
    large) scaled 1024 1 ;;
    tiny) scaled 1000000 1000 ;;
    *) return 1 ;;
  esac
}
# tree_runs NAME: the paired runs of each comparison on the tree NAME.
tree_runs() { if [ "$1" = tiny ]; then echo "$bench_tiny_n"; else echo "$bench_n"; fi; }
# tree_at NAME DIR: the tree NAME, made by bench/peers.sh for every script
# of its run ($BENCH_TREES/NAME, with what bench_trees said in NAME.made),
# or else made here in DIR/NAME; prints its directory. $bin holds bench_trees.
tree_at() {
  if [ -n "${BENCH_TREES:-}" ] && [ -d "$BENCH_TREES/$1" ]; then
    echo "$BENCH_TREES/$1"
    return
  fi
  "$bin/bench_trees" "$1" "$2/$1" "$(tree_size "$1")" >"$2/$1.made"
  echo "$2/$1"
}
# tree_made DIR: what bench_trees said it made of the tree in DIR.
tree_made() { cat "$1.made"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# paired "A1 A2 ..." "B1 B2 ...": the median of A1/B1, A2/B2, ... (each pair
# measured in the same run).
paired() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); split(b, y, " ")
    for (i = 1; i <= n; i++) r[i] = x[i] / (y[i] > 0 ? y[i] : 1)
    for (i = 2; i <= n; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { t = r[j]; r[j] = r[j - 1]; r[j - 1] = t }
    printf "%.3f", (n % 2) ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
  }'
}
# at_most_yes VALUE LIMIT: yes when VALUE <= LIMIT, else no.
at_most_yes() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v <= limit) ? "yes" : "no" }'; }
# gnu_tar: GNU tar is installed (the peers' tar; others take other options).
gnu_tar() { command -v tar >/dev/null && tar --version 2>/dev/null | grep -q 'GNU tar'; }
# tar_zstd: GNU tar and zstd, for tar into zstd and tar --zstd.
tar_zstd() { gnu_tar && command -v zstd >/dev/null; }
# remove_tree DIR: DIR and everything in it, its top-level entries removed
# side by side (rm -rf alone takes minutes over a million files).
remove_tree() {
  [ -e "$1" ] || return 0
  find "$1" -mindepth 1 -maxdepth 1 -print0 | xargs -0 -r -P "$(nproc)" -n 4 rm -rf
  rm -rf "$1"
}
