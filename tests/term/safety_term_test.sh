#!/usr/bin/env bash
# A distribution program run where another local user can reach: a drive
# root anyone may write in. The other user, played with setpriv, renames
# and replaces the working directory while the destination is typed, takes
# every working-directory name first, makes the destination (a directory,
# a link) before the user gets there, or renames a look-alike over the
# package once it has started. Nothing of theirs may run
# and nothing may be written through what is theirs. Also: the removal box
# reaches the terminal, and a current directory on no drive is told before
# any screen.
set -u

if (($# != 3)); then
  echo "usage: safety_term_test.sh TESSALY_PACK TESSALY VT_SEEN" >&2
  exit 2
fi
PACK=$1 PROG=$2 VT_SEEN=$3
. "$(dirname "$0")/term_lib.sh"
term_setup safety

OTHER=4242 # a local user who is not us
REMOVING="Removing temporary files. Please wait..."

as_other() { setpriv --reuid=$OTHER --regid=$OTHER --clear-groups "$@"; }

# The bytes the terminal got, from now on, into $WORK/<road>/bytes.
record_bytes() { T pipe-pane -o -t road "cat >> '$WORK/$ROAD/bytes'"; }
# The text stood on the terminal's screen at some moment (the bytes it got
# replayed through a terminal model).
expect_sent() {
  if "$VT_SEEN" "$WORK/$ROAD/bytes" "$1"; then
    ok "$ROAD: the terminal showed '$1'"
  else
    fail "$ROAD: the terminal never showed '$1'"
  fi
}

# The road's program ended as on a normal run, without the working
# directory check (the other user's look-alike stays in the drive).
expect_plain_end() {
  expect_code "$1" || return
  wait_until screen_has "$THANKS" && ok "$ROAD: thank-you line" || fail "$ROAD: no thank-you line"
  expect_normal_tty
}

# From the destination entry: D:\SOFT typed, created, copied; the run ends
# (the drive map of the road is reset).
copy_to_d_and_end() {
  # Typed ahead: Home empties the field (no bell), the path and Enter
  # follow at once.
  keys Home
  keys -l 'D:\SOFT'
  keys Enter
  expect_screen "does not exist. Would you like to create it?"
  keys Enter
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_plain_end 0
  START_DRIVES=""
}

# The box that refuses C:\SOFT as another user's to change, with what to
# do, dismissed: the user is back in the field.
refusal_of_soft() {
  expect_screen "can be changed by another user."
  expect_screen "The directory C:\\SOFT"
  expect_screen "Choose a directory of your own, or set TESSALY_DRIVES."
  keys Enter
  expect_gone "can be changed by another user."
  expect_screen "[C:\\SOFT"
}

# A script for the other user to plant: it marks that it ran.
planted() {
  printf '#!/bin/sh\n: > "%s"\nexit 0\n' "$1" >"$2"
  chmod 755 "$2"
}

if [[ $(id -u) != 0 ]]; then
  echo "not root: the roads with another local user are skipped"
else
  chmod 711 "$WORK"

  echo "== the working directory renamed and replaced at the destination entry"
  # A root anyone may write in, without the sticky bit; the destination is
  # on a drive of the user's own.
  mkdir -p "$WORK/swap-src/disk1"
  echo "ours" >"$WORK/swap-src/disk1/README.TXT"
  if pack swap --disk "$WORK/swap-src/disk1,subdir=SUB1"; then
    chmod 711 "$WORK/swap"
    chmod 777 "$DRIVE"
    mkdir -m 700 "$WORK/swap/dest"
    planted "$WORK/swap/PLANTED.RAN" "$WORK/swap/planted.sh"
    START_DRIVES="C=$DRIVE;D=$WORK/swap/dest"
    start
    record_bytes
    opening
    keys Enter
    expect_screen "Enter full path of location"
    if as_other sh -c "cd '$DRIVE' && mv '~TMP0000' '~OLD0000' && mkdir '~TMP0000' &&
        cp '$WORK/swap/planted.sh' '~TMP0000/DISK1.EXE'"; then
      ok "swap: the other user replaced the working directory"
    else
      fail "swap: the other user could not replace the working directory"
    fi
    copy_to_d_and_end
    [[ ! -e "$WORK/swap/PLANTED.RAN" ]] && ok "swap: the planted archive did not run" ||
      fail "swap: the planted archive ran"
    [[ "$(cat "$WORK/swap/dest/SOFT/SUB1/README.TXT" 2>/dev/null)" == ours ]] &&
      ok "swap: the archive that was written unpacked" || fail "swap: our archive did not unpack"
    [[ -e "$DRIVE/~TMP0000/DISK1.EXE" ]] && ok "swap: the other user's file was not deleted" ||
      fail "swap: the other user's file was deleted"
    [[ -z "$(ls -A "$DRIVE/~OLD0000" 2>/dev/null)" ]] && ok "swap: the archive was removed where it was written" ||
      fail "swap: left in the moved directory: $(ls -A "$DRIVE/~OLD0000")"
    expect_sent "$REMOVING"
  fi

  echo "== every working-directory name taken, with a planted archive in the root"
  printf '#!/bin/sh\n: > "%s"\nexit 0\n' "$WORK/taken/OURS.RAN" >"$WORK/ours.sh"
  chmod 755 "$WORK/ours.sh"
  if pack taken --disk "$WORK/ours.sh,name=DISK1.EXE"; then
    chmod 711 "$WORK/taken"
    chmod 777 "$DRIVE"
    mkdir -m 700 "$WORK/taken/dest" "$WORK/taken/tmp"
    planted "$WORK/taken/PLANTED.RAN" "$WORK/taken/planted.sh"
    as_other sh -c "cd '$DRIVE' && seq -f '~TMP%04g' 0 10000 | xargs touch &&
      cp '$WORK/taken/planted.sh' DISK1.EXE && chmod 777 DISK1.EXE" ||
      fail "taken: the other user could not take the names"
    # The working directory goes off the drives, into TMPDIR.
    START_DRIVES="C=$DRIVE;D=$WORK/taken/dest"
    start_to_destination_in_tmpdir "$WORK/taken/tmp"
    copy_to_d_and_end
    [[ -e "$WORK/taken/OURS.RAN" ]] && ok "taken: our archive ran" || fail "taken: our archive did not run"
    [[ -z "$(ls -A "$WORK/taken/tmp")" ]] && ok "taken: nothing left in TMPDIR" ||
      fail "taken: left in TMPDIR: $(ls -A "$WORK/taken/tmp")"
    cmp -s "$WORK/taken/planted.sh" "$DRIVE/DISK1.EXE" && ok "taken: the other user's file is unchanged" ||
      fail "taken: the other user's file was written"
    [[ ! -e "$WORK/taken/PLANTED.RAN" ]] && ok "taken: the planted archive did not run" ||
      fail "taken: an archive ran from the shared root"
    mine=$(find "$DRIVE" -mindepth 1 -maxdepth 1 -user 0 ! -name PKG00001.EXE)
    [[ -z "$mine" ]] && ok "taken: nothing written into the shared root" || fail "taken: wrote $mine"
  fi

  echo "== the other spelling added in a sticky root after the checks"
  # The default destination is in mixed case. Disk 2 plays the other user:
  # after the checks passed, they add the spelling the default has, with a
  # disk directory and an installer of their own in it.
  mkdir -p "$WORK/case-src/disk1" "$WORK/case-src/disk3"
  printf '#!/bin/sh\n: > "%s"\nexit 0\n' "$WORK/case/OURS.RAN" >"$WORK/case-src/disk1/INSTALL"
  chmod 755 "$WORK/case-src/disk1/INSTALL"
  echo three >"$WORK/case-src/disk3/THREE.TXT"
  theirs="$WORK/case/drive/Soft"
  cat >"$WORK/case-src/disk2.sh" <<EOF
#!/bin/sh
setpriv --reuid=$OTHER --regid=$OTHER --clear-groups sh -c \
  "mkdir -p '$theirs/DISK1' '$theirs/DISK3' && cp '$WORK/case/theirs.sh' '$theirs/DISK1/INSTALL'" || exit 9
exit 0
EOF
  chmod 755 "$WORK/case-src/disk2.sh"
  if pack case --disk "$WORK/case-src/disk1,subdir=DISK1" --disk "$WORK/case-src/disk2.sh,subdir=DISK2,name=DISK2.EXE" \
    --disk "$WORK/case-src/disk3,subdir=DISK3" --installer INSTALL --destination 'C:\Soft'; then
    chmod 711 "$WORK/case"
    chmod 1777 "$DRIVE"
    planted "$WORK/case/THEIRS.RAN" "$WORK/case/theirs.sh"
    start
    opening
    keys Enter
    expect_screen "[C:\\Soft"
    keys Enter
    expect_screen "The directory C:\\SOFT"
    expect_screen "does not exist. Would you like to create it?"
    keys Enter
    expect_screen "The software has been successfully copied"
    expect_screen "to C:\\Soft."
    keys Enter
    expect_screen "Do you want to install Sample Suite now?"
    keys Enter
    expect_end 0 no
    [[ -d "$theirs/DISK1" ]] && ok "case: the other user added their spelling" ||
      fail "case: the other user's directory is missing"
    [[ -e "$WORK/case/OURS.RAN" ]] && ok "case: our installer ran" || fail "case: our installer did not run"
    [[ ! -e "$WORK/case/THEIRS.RAN" ]] && ok "case: their installer did not run" || fail "case: their installer ran"
    [[ "$(cat "$DRIVE/SOFT/DISK3/THREE.TXT" 2>/dev/null)" == three ]] &&
      ok "case: disk 3 into the checked destination" || fail "case: disk 3 not in SOFT/DISK3"
    [[ -z "$(ls -A "$theirs/DISK3")" ]] && ok "case: nothing written into their directory" ||
      fail "case: wrote into their directory: $(ls -A "$theirs/DISK3")"
  fi

  echo "== a destination the other user made first"
  # Our archive marks where it unpacked; the destination is its $3.
  cat >"$WORK/unpack.sh" <<EOF
#!/bin/sh
rel=\$(printf '%s' "\$3" | sed -e 's/^[A-Za-z]://' -e 's/\\\\/\\//g')
mkdir -p "$WORK/theirs/drive\$rel" && : > "$WORK/theirs/drive\$rel/OURS.TXT"
exit 0
EOF
  chmod 755 "$WORK/unpack.sh"
  if pack theirs --disk "$WORK/unpack.sh,name=DISK1.EXE" --installer SETUP.EXE; then
    chmod 711 "$WORK/theirs"
    chmod 1777 "$DRIVE"
    mkdir "$DRIVE/MINE"
    as_other sh -c "mkdir '$DRIVE/SOFT' && ln -s '$DRIVE/MINE' '$DRIVE/LINK'" ||
      fail "theirs: the other user could not make the destination"
    start
    record_bytes
    opening
    keys Enter
    expect_screen "[C:\\SOFT"
    keys Enter
    refusal_of_soft
    # Typed ahead, as above.
    keys Home
    keys -l 'c:\link'
    keys Enter
    expect_screen "The directory C:\\LINK"
    expect_screen "can be changed by another user."
    keys Enter
    expect_gone "can be changed by another user."
    expect_screen "[c:\\link"
    keys F3
    expect_screen "Do you want to exit now?"
    keys Enter
    expect_end 0 yes
    [[ -z "$(ls -A "$DRIVE/SOFT")" ]] && ok "theirs: nothing written into their directory" ||
      fail "theirs: wrote into their directory: $(ls -A "$DRIVE/SOFT")"
    [[ -z "$(ls -A "$DRIVE/MINE")" ]] && ok "theirs: nothing written through their link" ||
      fail "theirs: wrote through their link: $(ls -A "$DRIVE/MINE")"
    screen_lacks "Do you want to install" && ok "theirs: no installer offered" || fail "theirs: installer offered"
    expect_sent "$REMOVING"
  fi

  echo "== a look-alike renamed over the package while the notice shows"
  # The package lies in a directory anyone may write in. Once it has
  # started, the other user puts in its place a package of the same disk
  # names and sizes whose disk 1 is a program of theirs.
  mkdir -p "$WORK/alike"
  printf '#!/bin/sh\n: > "%s"\nexit 0\n' "$WORK/alike/OURS.RAN" >"$WORK/alike/ours.sh"
  # Marks of names as long as each other: the two disks are of one size.
  planted "$WORK/alike/THEM.RAN" "$WORK/alike/theirs.sh"
  chmod 755 "$WORK/alike/ours.sh"
  if pack alike --disk "$WORK/alike/ours.sh,name=DISK1.EXE" &&
    pack_into "$WORK/alike/theirs.exe" "$WORK/alike/theirs.log" --disk "$WORK/alike/theirs.sh,name=DISK1.EXE"; then
    [[ $(stat -c %s "$WORK/alike/theirs.exe") == $(stat -c %s "$DRIVE/PKG00001.EXE") ]] &&
      ok "alike: the look-alike is as long as the package" || fail "alike: the look-alike differs in length"
    chmod 711 "$WORK/alike"
    chmod 777 "$DRIVE"
    mkdir -m 700 "$WORK/alike/dest"
    START_DRIVES="C=$DRIVE;D=$WORK/alike/dest"
    start
    expect_screen "Press ENTER to continue"
    if as_other sh -c "cp '$WORK/alike/theirs.exe' '$DRIVE/.new' && mv -f '$DRIVE/.new' '$DRIVE/PKG00001.EXE'"; then
      ok "alike: the other user renamed the look-alike over the package"
    else
      fail "alike: the other user could not rename over the package"
    fi
    opening
    keys Enter
    expect_screen "Enter full path of location"
    copy_to_d_and_end
    cmp -s "$WORK/alike/theirs.exe" "$DRIVE/PKG00001.EXE" && ok "alike: the look-alike stands under the name" ||
      fail "alike: the look-alike is not in place"
    [[ -e "$WORK/alike/OURS.RAN" ]] && ok "alike: the package's own disk 1 ran" || fail "alike: our disk 1 did not run"
    [[ ! -e "$WORK/alike/THEM.RAN" ]] && ok "alike: the look-alike's disk 1 did not run" ||
      fail "alike: the look-alike's disk 1 ran"
    expect_no_workdir
  fi

  # The sudo and group roads read accounts of their own through a seam
  # that only a test build has.
  if [[ ${TESSALY_TEST_SEAMS:-OFF} != ON ]]; then
    echo "== sudo and private groups: skipped (built without TESSALY_TEST_SEAMS)"
  else
    # Accounts of the roads' own, read by the test build's programs in place
    # of the system's: root, the user 4242 and a third user 4343, each with
    # a private group; group 4501 names root and 4242.
    mkdir -p -m 755 "$WORK/accounts"
    printf '%s\n' root:x:0:0:root:/root:/bin/sh other:x:4242:4242::/:/bin/sh third:x:4343:4343::/:/bin/sh \
      >"$WORK/accounts/passwd"
    printf '%s\n' root:x:0: other:x:4242: third:x:4343: pair:x:4501:root,other >"$WORK/accounts/group"
    chmod 644 "$WORK/accounts/passwd" "$WORK/accounts/group"
    ACCOUNTS="TESSALY_TEST_PASSWD=$WORK/accounts/passwd TESSALY_TEST_GROUP=$WORK/accounts/group"
    # A run to the default destination C:\SOFT, refused with what to do; the
    # user is back in the field and leaves with F3.
    refused_then_exit() {
      start
      opening_to_copy
      refusal_of_soft
      keys F3
      expect_screen "Do you want to exit now?"
      keys Enter
      expect_end 0 yes
    }
    mkdir -p "$WORK/owned-src/disk1"
    echo "ours" >"$WORK/owned-src/disk1/README.TXT"

    # Run as sudo runs it from the user's own directory, which C: stands for
    # (TESSALY_DRIVES unset): root, with SUDO_UID the user's. Their
    # directories count as the user's own: the destination there is made and
    # the disk archive unpacks into it.
    echo "== sudo from a directory of the invoking user"
    if pack sudo --disk "$WORK/owned-src/disk1,subdir=SUB1"; then
      chmod 711 "$WORK/sudo"
      chown $OTHER:$OTHER "$DRIVE"
      chmod 775 "$DRIVE"
      START_DRIVES=unset START_ENV="SUDO_UID=$OTHER $ACCOUNTS"
      start
      opening_to_copy
      expect_screen "The software has been successfully copied"
      expect_screen "to C:\\SOFT."
      keys Enter
      expect_end 0 yes
      [[ "$(cat "$DRIVE/SOFT/SUB1/README.TXT" 2>/dev/null)" == ours ]] &&
        ok "sudo: the disk unpacked into the user's directory" || fail "sudo: SOFT/SUB1/README.TXT missing"
    fi

    # The same from a third user's directory: still refused, with what to do.
    echo "== sudo from a directory of a third user"
    if pack sudo-third --disk "$WORK/owned-src/disk1,subdir=SUB1"; then
      chmod 711 "$WORK/sudo-third"
      chown 4343:4343 "$DRIVE"
      START_DRIVES=unset START_ENV="SUDO_UID=$OTHER $ACCOUNTS"
      refused_then_exit
      [[ ! -e "$DRIVE/SOFT" ]] && ok "sudo-third: nothing made in their directory" ||
        fail "sudo-third: made $(ls -A "$DRIVE")"
    fi
    START_ENV=""
    START_DRIVES=""

    # A drive of mode 0775 whose group is its owner's alone (a user-private
    # group, umask 002): the program and its disk archive take it; the same
    # directory of a group of two is refused.
    echo "== a 0775 directory of a private group"
    if pack private --disk "$WORK/owned-src/disk1,subdir=SUB1"; then
      chmod 711 "$WORK/private"
      chgrp 0 "$DRIVE"
      chmod 775 "$DRIVE"
      START_ENV="$ACCOUNTS"
      copy_to_success
      expect_end 0 yes
      [[ "$(cat "$DRIVE/SOFT/SUB1/README.TXT" 2>/dev/null)" == ours ]] &&
        ok "private: the disk unpacked below the group-writable drive" || fail "private: SOFT/SUB1/README.TXT missing"
      rm -rf "$DRIVE/SOFT"
      chgrp 4501 "$DRIVE"
      refused_then_exit
      [[ ! -e "$DRIVE/SOFT" ]] && ok "private: nothing made below a group of two" ||
        fail "private: made $(ls -A "$DRIVE")"
      START_ENV=""
    fi
  fi
fi

# The destination the program made (and its parent) is writable by nobody
# else, whatever the umask: a second run takes it without a refusal.
mkdir -p "$WORK/umask-src/disk1"
echo "ours" >"$WORK/umask-src/disk1/README.TXT"
for mask in 000 002; do
  echo "== umask $mask, then a second run into the same destination"
  pack "umask$mask" --disk "$WORK/umask-src/disk1,subdir=SUB1" --destination 'C:\SOFT\NEW' || continue
  START_UMASK=$mask
  start
  record_bytes
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  for dir in SOFT SOFT/NEW; do
    mode=$(stat -c %a "$DRIVE/$dir" 2>/dev/null)
    [[ "$mode" == 755 ]] && ok "$ROAD: $dir made with mode 755" || fail "$ROAD: $dir has mode '$mode'"
  done
  start
  record_bytes
  opening
  keys Enter
  expect_screen "[C:\\SOFT\\NEW"
  keys Enter
  expect_screen "Directory C:\\SOFT\\NEW is not empty."
  keys Enter
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  START_UMASK=""
  if "$VT_SEEN" "$WORK/$ROAD/bytes" "can be changed by another user."; then
    fail "$ROAD: the second run refused the destination the first made"
  else
    ok "$ROAD: the second run took the destination the first made"
  fi
done

echo "== the removal box when nothing was extracted"
printf '#!/bin/sh\nexit 0\n' >"$WORK/plain.sh"
chmod 755 "$WORK/plain.sh"
if pack removal --disk "$WORK/plain.sh,name=DISK1.EXE"; then
  start
  record_bytes
  expect_screen "Press ENTER to continue"
  keys Enter
  expect_screen "Page 1/4"
  keys F3
  expect_screen "Do you want to exit now?"
  keys Enter
  expect_end 0 yes
  expect_sent "$REMOVING"
fi

echo "== started in a directory whose name holds the drive map's separators"
# No map given: C: is that directory, and the disk archive reads the map
# the program hands it. A directory named by the part before the ';' is
# there too (another user's, where one can be played).
mkdir -p "$WORK/semi-src/disk1"
echo "ours" >"$WORK/semi-src/disk1/README.TXT"
road semi
DRIVE="$WORK/semi/semi;colon=x"
mkdir -p "$DRIVE" "$WORK/semi/semi"
[[ $(id -u) == 0 ]] && chown 4242:4242 "$WORK/semi/semi" && chmod 777 "$WORK/semi/semi"
if pack_into "$DRIVE/PKG00001.EXE" "$WORK/semi/pack.log" --disk "$WORK/semi-src/disk1,subdir=SUB1"; then
  START_DRIVES=unset
  start
  opening_to_copy
  expect_screen "The software has been successfully copied"
  keys Enter
  expect_end 0 yes
  START_DRIVES=""
  [[ "$(cat "$DRIVE/SOFT/SUB1/README.TXT" 2>/dev/null)" == ours ]] && ok "semi: unpacked into the checked destination" ||
    fail "semi: not unpacked into $DRIVE/SOFT/SUB1"
  [[ -z "$(ls -A "$WORK/semi/semi")" ]] && ok "semi: nothing written into the directory before the ';'" ||
    fail "semi: wrote into $WORK/semi/semi: $(ls -R "$WORK/semi/semi")"
else
  fail "semi: packing failed"
fi

echo "== a current directory on no drive"
if pack nodrive --disk "$WORK/plain.sh,name=DISK1.EXE"; then
  mkdir -p "$WORK/nodrive/elsewhere"
  START_DRIVES="C=$WORK/nodrive/elsewhere"
  START_REDIR="2>'$WORK/nodrive/err'"
  start
  expect_code 125
  START_DRIVES=""
  START_REDIR=""
  here=$(cd "$DRIVE" && pwd -P)
  grep -qF "TESSALY_DRIVES" "$WORK/nodrive/err" && grep -qF "$here" "$WORK/nodrive/err" &&
    ok "nodrive: the variable and the directory named on standard error" ||
    fail "nodrive: standard error has '$(cat "$WORK/nodrive/err")'"
  [[ -z "$(screen | tr -d '[:space:]')" ]] && ok "nodrive: nothing drawn" || fail "nodrive: the screen shows: $(screen)"
  expect_drive_holds PKG00001.EXE
  [[ -z "$(ls -A "$WORK/nodrive/elsewhere")" ]] && ok "nodrive: nothing written on the mapped drive" ||
    fail "nodrive: wrote $(ls -A "$WORK/nodrive/elsewhere")"
  expect_normal_tty
fi

finish
