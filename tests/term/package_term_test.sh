#!/usr/bin/env bash
# Packages packed from directories, with the real disk-archive program,
# walked in a real terminal (tmux, 80x25, real keys): every disk lands in
# its own subdirectory with its files' modes, links climbing inside an
# npm-style tree arrive as links, and the installer script starts in place
# of the program. A signed package walks the same road, its images and
# disks byte for byte those of the unsigned build. A large disk shows its
# archive's progress line on the disk screen. Then the demo package
# exactly as the README's demo command packs and runs it.
set -u
PACK=${1:?usage: package_term_test.sh TESSALY_PACK TESSALY SOURCE_DIR}
PROG=${2:?usage: package_term_test.sh TESSALY_PACK TESSALY SOURCE_DIR}
SRC=${3:?usage: package_term_test.sh TESSALY_PACK TESSALY SOURCE_DIR}
. "$(dirname "$0")/term_lib.sh"
term_setup package

# The mode (octal) of a file under the road's drive, or "missing".
mode_of() { stat -c %a "$DRIVE/$1" 2>/dev/null || echo missing; }

# Two diskettes from directories, the installer on disk 1.
package_road() {
  local src="$WORK/package-src"
  mkdir -p "$src/disk1/BIN" "$src/disk2/DATA"
  cat >"$src/disk1/INSTALL" <<'EOS'
#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
echo "INSTALLER STARTED with $# arguments"
echo "$here" > "$here/INSTALLED"
exit 7
EOS
  echo "read me" >"$src/disk1/README.TXT"
  echo "secret" >"$src/disk1/PRIVATE.DAT"
  printf '#!/bin/sh\necho tool\n' >"$src/disk1/BIN/TOOL"
  echo "words" >"$src/disk2/DATA/WORDS.TXT"
  chmod 755 "$src/disk1/INSTALL"
  chmod 644 "$src/disk1/README.TXT"
  chmod 600 "$src/disk1/PRIVATE.DAT"
  chmod 750 "$src/disk1/BIN/TOOL"
  chmod 640 "$src/disk2/DATA/WORDS.TXT"
  pack package --installer INSTALL --readme README.TXT \
    --disk "$src/disk1,subdir=DISK1" --disk "$src/disk2,subdir=DISK2" || return
  start
  opening
  keys Enter
  expect_screen "[C:\\SOFT"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Do you want to install Sample Suite now?"
  keys Enter
  expect_screen "INSTALLER STARTED with 0 arguments"
  expect_end 7 no
  local f want got
  for f in DISK1/INSTALL:755 DISK1/README.TXT:644 DISK1/PRIVATE.DAT:600 DISK1/BIN/TOOL:750 \
    DISK2/DATA/WORDS.TXT:640; do
    want=${f#*:}
    got=$(mode_of "SOFT/${f%%:*}")
    [[ "$got" == "$want" ]] && ok "package: ${f%%:*} in place, mode $want" ||
      fail "package: ${f%%:*} mode $got, want $want"
  done
  [[ "$(cat "$DRIVE/SOFT/DISK2/DATA/WORDS.TXT" 2>/dev/null)" == words ]] &&
    ok "package: disk 2's file contents" || fail "package: disk 2's file contents differ"
  [[ "$(cat "$DRIVE/SOFT/DISK1/INSTALLED" 2>/dev/null)" == "$DRIVE/SOFT/DISK1" ]] &&
    ok "package: the installer ran from disk 1's directory" || fail "package: the installer did not run there"
  expect_drive_holds PKG00001.EXE SOFT
}

# A publisher's npm-style tree: links in node_modules/.bin climb to the
# packages they start, one link at the top leads into node_modules, and a
# file mode the unpacking changes is warned of at packing. The installer
# starts the tool through both links.
npm_road() {
  local src="$WORK/npm-src"
  mkdir -p "$src/disk1/node_modules/acorn/bin" "$src/disk1/node_modules/.bin" "$src/disk1/node_modules/semver/bin"
  cat >"$src/disk1/INSTALL" <<'EOS'
#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
"$here/ACORN" --parse > "$here/INSTALLED"
"$here/node_modules/.bin/semver" >> "$here/INSTALLED"
echo "INSTALLER RAN THE LINKS"
EOS
  printf '#!/bin/sh\necho "acorn $1"\n' >"$src/disk1/node_modules/acorn/bin/acorn"
  printf '#!/bin/sh\necho semver\n' >"$src/disk1/node_modules/semver/bin/semver"
  chmod 755 "$src/disk1/INSTALL" "$src/disk1/node_modules/acorn/bin/acorn" "$src/disk1/node_modules/semver/bin/semver"
  chmod 777 "$src/disk1/node_modules/semver/bin/semver"
  ln -s ../acorn/bin/acorn "$src/disk1/node_modules/.bin/acorn"
  ln -s ../semver/bin/semver "$src/disk1/node_modules/.bin/semver"
  ln -s node_modules/.bin/acorn "$src/disk1/ACORN"
  pack npm --installer INSTALL --disk "$src/disk1,subdir=DISK1" || return
  grep -q "1 stored mode will change on unpacking.*node_modules/semver/bin/semver 0777 -> 0755" "$WORK/npm/pack.log" &&
    ok "npm: build warns of the mode it changes" || fail "npm: no warning of the mode: $(cat "$WORK/npm/pack.log")"
  "$PACK" verify "$DRIVE/PKG00001.EXE" >"$WORK/npm/verify.log" 2>&1 &&
    ok "npm: verify passes the links" || fail "npm: verify: $(cat "$WORK/npm/verify.log")"
  copy_and_install
  expect_screen "INSTALLER RAN THE LINKS"
  expect_end 0 no
  local d="$DRIVE/SOFT/DISK1"
  [[ "$(readlink "$d/node_modules/.bin/acorn")" == ../acorn/bin/acorn && "$(readlink "$d/ACORN")" == node_modules/.bin/acorn ]] &&
    ok "npm: the links unpacked as links, '..' and all" || fail "npm: links: $(ls -lR "$d" 2>&1)"
  [[ "$(cat "$d/INSTALLED" 2>/dev/null)" == $'acorn --parse\nsemver' ]] &&
    ok "npm: the installer started the tools through their links" || fail "npm: installer output: $(cat "$d/INSTALLED" 2>&1)"
  [[ "$(mode_of SOFT/DISK1/node_modules/semver/bin/semver)" == 755 ]] &&
    ok "npm: the world-writable tool laid down 755" || fail "npm: semver mode $(mode_of SOFT/DISK1/node_modules/semver/bin/semver)"
}

# The demo, packed by its own script into a scratch build tree and run by
# its own script, to the installer's listing and the closing words.
demo_road() {
  road demo
  local build="$WORK/demo-build"
  mkdir -p "$build"
  ln -s "$(dirname "$PACK")" "$build/bin"
  if ! "$SRC/examples/demo/build.sh" "$build" >"$WORK/demo/build.log" 2>&1; then
    fail "demo: build.sh failed"
    cat "$WORK/demo/build.log"
    return
  fi
  DRIVE="$build/demo/drive-c"
  T kill-server >/dev/null 2>&1
  RUN=$((RUN + 1))
  T new-session -d -s road -x 80 -y 25 \
    "env LANG=C.UTF-8 '$SRC/examples/demo/run.sh' '$build'; echo \"EXIT=\$?\" > '$WORK/demo/exit'; \
stty -a > '$WORK/demo/stty'; exec sleep 600"
  T set -g window-size manual 2>/dev/null
  expect_screen "DEMO.EXE"
  opening
  keys Enter
  expect_screen "[C:\\DEMO"
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_screen "Do you want to install Tessaly Demo now?"
  keys Enter
  expect_screen "Press Enter to finish."
  screen_has "DISK2/DATA/WORDS.TXT" && ok "demo: the installer lists disk 2's files" ||
    fail "demo: disk 2's files not listed"
  keys Enter
  expect_screen "C:\\DEMO is $DRIVE/DEMO"
  expect_code 0
  expect_no_workdir
  expect_normal_tty
  [[ -f "$DRIVE/DEMO/DISK1/README.TXT" && -f "$DRIVE/DEMO/DISK2/NOTES.TXT" ]] &&
    ok "demo: both diskettes unpacked" || fail "demo: files missing: $(ls -R "$DRIVE" 2>&1)"
}

# A package signed at build with a key made here: checked against the
# allowed signers, byte for byte the unsigned build without its
# signature's place (the program image, header, records and disks), and
# walked to the installer as any package.
signed_road() {
  local src="$WORK/signed-src"
  mkdir -p "$src/disk1" "$src/disk2" "$WORK/unsigned"
  printf '#!/bin/sh\necho "SIGNED INSTALLER RAN"\n' >"$src/disk1/INSTALL"
  chmod 755 "$src/disk1/INSTALL"
  echo "words" >"$src/disk2/WORDS.TXT"
  ssh-keygen -q -t ed25519 -N '' -C publisher -f "$WORK/publisher" || {
    fail "signed: ssh-keygen failed"
    return
  }
  echo "publisher@example.com $(cat "$WORK/publisher.pub")" >"$WORK/allowed_signers"
  local disks=(--installer INSTALL --disk "$src/disk1,subdir=DISK1" --disk "$src/disk2,subdir=DISK2")
  pack signed "${disks[@]}" --sign "$WORK/publisher" || return
  pack_into "$WORK/unsigned/PKG00001.EXE" "$WORK/signed/unsigned.log" "${disks[@]}" || {
    fail "signed: the unsigned build failed"
    return
  }
  local f=$DRIVE/PKG00001.EXE e
  e=$(($(stat -c %s "$f") - $(tail -c 4 "$f" | od -An -tu4 --endian=little)))
  cmp -s <(head -c $((e - 4096)) "$f"; tail -c +$((e + 1)) "$f") "$WORK/unsigned/PKG00001.EXE" &&
    ok "signed: without its place byte for byte the unsigned build" || fail "signed: differs from the unsigned build"
  "$PACK" verify --allowed-signers "$WORK/allowed_signers" "$f" >"$WORK/signed/verify.log" 2>&1 &&
    grep -q "good signature by publisher@example.com" "$WORK/signed/verify.log" &&
    ok "signed: verify finds the publisher's signature" || fail "signed: verify: $(cat "$WORK/signed/verify.log")"
  copy_and_install
  expect_screen "SIGNED INSTALLER RAN"
  expect_end 0 no
  [[ "$(cat "$DRIVE/SOFT/DISK2/WORDS.TXT" 2>/dev/null)" == words ]] &&
    ok "signed: both disks unpacked" || fail "signed: disk 2's file missing"
}

# What tessaly-pack extract lays out, against the program's own copy of
# the same package: the same names, types, modes, sizes, times and bytes.
extract_road() {
  local src="$WORK/extract-src"
  mkdir -p "$src/disk1/DOCS/API" "$src/disk1/LIB" "$src/disk2/DATA"
  echo "read me" >"$src/disk1/README.TXT"
  echo "api" >"$src/disk1/DOCS/API/INDEX.TXT"
  head -c 300000 /dev/urandom >"$src/disk1/LIB/LIBCORE.SO"
  ln -s LIB/LIBCORE.SO "$src/disk1/CORE.LNK"
  printf '#!/bin/sh\necho run\n' >"$src/disk2/RUN.SH"
  seq 1 20000 >"$src/disk2/DATA/NUMBERS.TXT"
  : >"$src/disk2/DATA/EMPTY"
  chmod 750 "$src/disk2/RUN.SH"
  chmod 600 "$src/disk2/DATA/NUMBERS.TXT"
  chmod 700 "$src/disk1/DOCS/API"
  touch -d '2001-02-03 04:05:06' "$src/disk1/README.TXT"
  pack extract --readme README.TXT --disk "$src/disk1,subdir=DISK1" --disk "$src/disk2,subdir=DISK2" || return
  readme_road README.TXT DISK1
  local out="$WORK/extract/extracted"
  if ! "$PACK" extract "$DRIVE/PKG00001.EXE" "$out" >"$WORK/extract/extract.log" 2>&1; then
    fail "extract: tessaly-pack extract failed"
    cat "$WORK/extract/extract.log"
    return
  fi
  # Regular files and links carry their times; directories are made by the copy.
  local ours theirs
  ours=$(tree_listing "$out" times)
  theirs=$(tree_listing "$DRIVE/SOFT" times)
  [[ -n "$theirs" && "$ours" == "$theirs" ]] && ok "extract: names, types, modes, sizes and times as the program's copy" ||
    fail "extract: layout differs from the program's copy:"$'\n'"$(diff <(echo "$theirs") <(echo "$ours"))"
  diff -r --no-dereference "$DRIVE/SOFT" "$out" >/dev/null && ok "extract: the same bytes as the program's copy" ||
    fail "extract: contents differ from the program's copy"
}

# A disk of 50,000 small files: while it unpacks, the disk screen shows
# the archive's one progress line below the box, whole on its row and
# nothing else drawn there; the copy ends as ever.
progress_road() {
  local src="$WORK/progress-src" d f
  for d in $(seq 0 99); do
    mkdir -p "$src/disk1/D$d"
    for f in $(seq 0 499); do printf 'file %d of directory %d\n' "$f" "$d" >"$src/disk1/D$d/F$f.TXT"; done
  done
  pack progress --disk "$src/disk1,subdir=DISK1" || return
  start
  opening_to_copy
  local seen=""
  progress_seen() {
    seen=$(screen)
    grep -q ' of the archive' <<<"$seen"
  }
  if wait_until progress_seen; then
    local rows row
    rows=$(grep -c ' of the archive' <<<"$seen")
    row=$(grep -n ' of the archive' <<<"$seen" | head -n 1 | cut -d: -f1)
    [[ "$rows" == 1 ]] && ok "progress: one line on the disk screen" ||
      fail "progress: $rows lines with the progress on the disk screen"$'\n'"$seen"
    ((row >= 5)) && ok "progress: the line below the box" || fail "progress: the line at row $row"$'\n'"$seen"
    grep -qE '^[0-9]+ files?, [0-9]+\.[0-9] MB, [0-9]+% of the archive *$' <<<"$(sed -n "${row}p" <<<"$seen")" &&
      ok "progress: the row holds the line alone" || fail "progress: row $row is not the line alone"$'\n'"$seen"
    ! grep -q 'F[0-9]*\.TXT' <<<"$seen" && ok "progress: no names of files" ||
      fail "progress: names of files on the disk screen"$'\n'"$seen"
  else
    fail "progress: the disk screen never showed the progress line"
    screen
  fi
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  [[ "$(cat "$DRIVE/SOFT/DISK1/D99/F499.TXT" 2>/dev/null)" == "file 499 of directory 99" ]] &&
    ok "progress: the disk unpacked whole" || fail "progress: the disk's last file is missing"
}

echo "== a package packed from directories"
package_road
echo "== an npm-style tree with links climbing inside it"
npm_road
echo "== a signed package"
signed_road
echo "== extract against the program's copy"
extract_road
echo "== a disk's progress line on the disk screen"
progress_road
echo "== the demo package"
demo_road
finish
