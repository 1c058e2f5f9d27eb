#!/usr/bin/env bash
# Packing an npm-sized tree: tessaly-pack build (at its defaults) against
# makeself --zstd (Debian's, at its defaults) and against
# tar -I 'zstd -T0' on the very same tree, time and size.
#
#   bench/npm.sh BIN_DIR        # BIN_DIR holds tessaly-pack, tessaly, tessaly-sfx
#   NPM_RUNS=5 NPM_PACKAGES=900 bench/npm.sh build-release/bin
#
# The tree is made here, the same in every run: node_modules with
# NPM_PACKAGES packages (default 600) as npm lays them out, each with its
# package.json, README.md, LICENSE, sources in lib/, a bundle in dist/, type
# declarations, source maps, a minified bundle, and node_modules/.bin links
# climbing to the packages' programs; some 20,000 files and 200 MB. Prints
# rows "figure<TAB>value<TAB>goal<TAB>met" on standard output and progress
# on standard error. Everything is written into one temporary directory
# under $TMPDIR, removed at the end.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BIN_DIR" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
runs=${NPM_RUNS:-3}
packages=${NPM_PACKAGES:-600}
say() { printf 'npm bench: %s\n' "$*" >&2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-npm-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/app"

# npm_tree DIR PACKAGES: the tree, from a fixed seed. Source text is made
# of identifiers and statements that repeat across packages as real code
# does, with names of each package's own; the licence and the boilerplate
# of package.json repeat whole.
npm_tree() {
  mkdir -p "$1/node_modules/.bin"
  printf '#!/bin/sh\nexit 0\n' >"$1/INSTALL"
  chmod 755 "$1/INSTALL"
  (cd "$1" && awk -v packages="$2" '
    function word() { return words[int(rand() * nwords) + 1] }
    function ident(p) { return word() (rand() < 0.5 ? toupper(substr(word(), 1, 1)) substr(word(), 2) : "") p }
    function statement(p,   r) {
      r = rand()
      if (r < 0.2) return "const " ident(p) " = require(\"" word() "\");"
      if (r < 0.4) return "  if (" ident(p) " === " int(rand() * 100) ") return " ident(p) "(" ident("") ");"
      if (r < 0.6) return "function " ident(p) "(" ident("") ", " ident("") ") {"
      if (r < 0.8) return "  " ident(p) "." word() " = " ident("") "." word() " || \"" word() " " word() "\";"
      return "}"
    }
    function source(path, lines, p,   i) {
      printf "\"use strict\";\n" > path
      for (i = 0; i < lines; i++) print statement(p) > path
      close(path)
      files++
    }
    function minified(path, bytes, p,   s) {
      s = ""
      while (length(s) < bytes) s = s statement(p)
      print s > path
      close(path)
      files++
    }
    function sourcemap(path, bytes,   s) {
      s = "{\"version\":3,\"sources\":[\"../lib/index.js\"],\"mappings\":\""
      while (length(s) < bytes) s = s substr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/;,", int(rand() * 66) + 1, 1 + int(rand() * 4)) ";"
      print s "\"}" > path
      close(path)
      files++
    }
    BEGIN {
      srand(20240101)
      nwords = split("value options callback module exports result config plugin loader error buffer stream " \
        "context handler resolve reject promise target source parse token node visit scope state cache " \
        "request response render update create remove object string number array length index prototype", words, " ")
      licence = "MIT License\n\nCopyright (c) the authors\n\nPermission is hereby granted, free of charge, to any person obtaining a copy\nof this software and associated documentation files (the \"Software\"), to deal\nin the Software without restriction, including without limitation the rights\nto use, copy, modify, merge, publish, distribute, sublicense, and/or sell\ncopies of the Software.\n"
      for (k = 1; k <= packages; k++) {
        name = word() "-" word() k
        dir = "node_modules/" (k % 7 == 0 ? "@scope" k % 5 "/" : "") name
        system("mkdir -p " dir "/lib " dir "/dist " dir "/types " dir "/bin")
        printf "{\n  \"name\": \"%s\",\n  \"version\": \"%d.%d.%d\",\n  \"main\": \"lib/index.js\",\n  \"types\": \"types/index.d.ts\",\n  \"license\": \"MIT\",\n  \"repository\": {\"type\": \"git\"},\n  \"engines\": {\"node\": \">=14\"}\n}\n", name, k % 9, k % 13, k % 4 > dir "/package.json"
        close(dir "/package.json")
        printf "%s", licence > dir "/LICENSE"
        close(dir "/LICENSE")
        printf "# %s\n\nInstall with npm install %s.\n\n## Usage\n\n", name, name > dir "/README.md"
        for (i = 0; i < 30; i++) print statement(k) > dir "/README.md"
        close(dir "/README.md")
        files += 3
        n = 6 + int(rand() * 20)
        for (j = 0; j < n; j++) {
          source(dir "/lib/" word() j ".js", 20 + int(rand() * 300), k)
          source(dir "/types/" word() j ".d.ts", 5 + int(rand() * 30), k)
        }
        source(dir "/lib/index.js", 50, k)
        minified(dir "/dist/" name ".min.js", 20000 + int(rand() * 200000), k)
        sourcemap(dir "/dist/" name ".min.js.map", 10000 + int(rand() * 60000))
        if (k % 10 == 0) {
          source(dir "/bin/" name, 40, k)
          system("chmod 755 " dir "/bin/" name " && ln -s ../" substr(dir, 14) "/bin/" name " node_modules/.bin/" name)
        }
      }
    }')
}

say "making the tree ($packages packages)"
npm_tree "$tree" "$packages"
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
mb=$((bytes / 1000000))
say "the tree: $mb MB in $files files"

size() { stat -c %s "$1"; }
ours() {
  "$bin/tessaly-pack" build -o "$work/APP.EXE" --stub "$bin/tessaly" --sfx "$bin/tessaly-sfx" --quiet \
    --installer INSTALL --destination 'C:\APP' --disk "$tree"
}
tarred() { tar -C "$tree" -I 'zstd -T0' -cf "$work/app.tar.zst" .; }
theirs() { makeself --zstd "$tree" "$work/app.run" "npm bench" ./INSTALL; }
have_makeself=0
command -v makeself >/dev/null && have_makeself=1
[ "$have_makeself" = 1 ] || say "makeself is not installed: its rows are skipped"

a=() t=() m=()
for run in $(seq 1 "$runs"); do
  # Alternate the order so that none always runs on a warmer cache.
  if [ $((run % 2)) -eq 1 ]; then
    a+=("$(run_ms ours)")
    t+=("$(run_ms tarred)")
    [ "$have_makeself" = 1 ] && m+=("$(run_ms theirs)")
  else
    [ "$have_makeself" = 1 ] && m+=("$(run_ms theirs)")
    t+=("$(run_ms tarred)")
    a+=("$(run_ms ours)")
  fi
done
"$bin/tessaly-pack" verify "$work/APP.EXE" >/dev/null || { say "the package does not verify"; exit 1; }
# Like for like with makeself's archive: the disk archive alone, one
# self-extracting program of the tree.
"$bin/tessaly-pack" disk "$tree" -o "$work/DISK.EXE" --sfx "$bin/tessaly-sfx" --quiet
ms=$(median "${a[@]}")
tar_ms=$(median "${t[@]}")
label="npm tree ($files files, $mb MB, $(nproc) CPUs)"
ours_size=$(size "$work/APP.EXE")
disk_size=$(size "$work/DISK.EXE")
tar_size=$(size "$work/app.tar.zst")
if [ "$have_makeself" = 1 ]; then
  them=$(median "${m[@]}")
  r=$(ratio "$ms" "$them")
  row "build time vs makeself --zstd, $label" "$ms ms vs $them ms ($r)" "at most 0.5 of makeself" \
    "$(awk -v r="$r" 'BEGIN { print (r <= 0.5) ? "yes" : "no" }')"
  # At its default level makeself's zstd takes many times longer; the
  # sizes are shown beside the times without a goal of their own.
  them_size=$(size "$work/app.run")
  row "size vs makeself --zstd, $label" \
    "$ours_size vs $them_size bytes ($(ratio "$ours_size" "$them_size")); the disk archive alone $disk_size ($(ratio "$disk_size" "$them_size"))" \
    "-" "-"
else
  row "build time vs makeself --zstd, $label" "makeself not installed" "at most 0.5 of makeself" "-"
  row "size vs makeself --zstd, $label" "makeself not installed" "-" "-"
fi
# tar writes a bare archive at zstd's level 3 with neither a program to
# unpack it nor checksums of its own; the rows show what the package's
# level and its program cost against it.
row "build time vs tar -I 'zstd -T0', $label" "$ms ms vs $tar_ms ms ($(ratio "$ms" "$tar_ms"))" "-" "-"
row "size vs tar -I 'zstd -T0', $label" \
  "$ours_size vs $tar_size bytes ($(ratio "$ours_size" "$tar_size")), $(size "$bin/tessaly") + $(size "$bin/tessaly-sfx") of it the programs" \
  "-" "-"
