#!/usr/bin/env bash
# The publisher's guide's worked example delivered with its Ansible
# playbook, both taken from the guide as written: the tree, its installer
# and the build command make GREET.EXE; the playbook runs against
# localhost over the local connection, with its places moved into the
# scratch directory. It checks the package's signature against the admin's
# allowed_signers, unpacks the package, sends the disks and runs the
# installer; a second run changes nothing, and a package a byte of which
# was changed stops the play before anything is unpacked or sent.
#   ansible_test.sh PACK GUIDE
set -uo pipefail
. "$(dirname "$0")/install_lib.sh"
pack=$(realpath "$1") guide=$2
command -v ansible-playbook >/dev/null || {
  echo "ansible-playbook not found (scripts/deps.sh installs ansible-core): skipped"
  exit 77
}
install_setup ansible

# The fenced block that follows the first line starting with $1.
block_after() {
  awk -v start="$1" 'index($0, start) == 1 { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide"
}
cd "$WORK" || exit 1
block_after 'The installer starts in' >installer.sh
block_after 'With Ansible' >playbook.yml
block_after 'Build, check, look inside' | awk '{ print } !/\\$/ { exit }' >build.sh
[ -s installer.sh ] && [ -s playbook.yml ] && grep -q 'tessaly-pack build' build.sh &&
  ok "the example's parts found in the guide" || fail "the guide's example: not found"

# The tree as the guide lists it: the installer its script, the binary a
# program that greets, every other file its own name.
while read -r path _; do
  [[ $path == myapp/* ]] || continue
  mkdir -p "$(dirname "$path")"
  case $path in
    */INSTALL) cp installer.sh "$path" && chmod 755 "$path" ;;
    */BIN/greet) printf '#!/bin/sh\necho "Hello from greet"\n' >"$path" && chmod 755 "$path" ;;
    *) echo "$path" >"$path" ;;
  esac
done < <(block_after 'A program `greet`')
[ -d myapp/disk2/DOCS/Pod ] && [ -d myapp/disk2/DOCS/pod ] &&
  ok "the tree holds the case twins Pod and pod" || fail "the tree: $(find myapp)"

export PATH="$(dirname "$pack"):$PATH"
if bash -e build.sh 2>build.err; then
  ok "GREET.EXE built as the guide builds it"
else
  fail "build: $(cat build.err)"
  finish
fi
grep -q "'DOCS/Pod' and 'DOCS/pod' differ only in letter case" build.err &&
  ok "the twins warned about" || fail "no warning about the twins: $(cat build.err)"

# The publisher signs; the admin allows the publisher's key.
if ssh-keygen -q -t ed25519 -N '' -C publisher -f publisher &&
  tessaly-pack sign GREET.EXE --key publisher >sign.log 2>&1; then
  ok "GREET.EXE signed"
else
  fail "sign: $(cat sign.log)"
  finish
fi
echo "publisher@example.com namespaces=\"tessaly\" $(cat publisher.pub)" >allowed_signers

# Ansible's own files stay in the scratch directory.
mkdir -p home
printf '[defaults]\nretry_files_enabled = False\nnocolor = True\n' >ansible.cfg
printf '[app_servers]\nlocalhost ansible_connection=local ansible_python_interpreter=%s\n' \
  "$(command -v python3)" >inventory
play() {
  env HOME="$WORK/home" ANSIBLE_CONFIG="$WORK/ansible.cfg" ANSIBLE_HOME="$WORK/home/.ansible" \
    ANSIBLE_LOCAL_TEMP="$WORK/home/.ansible/tmp" ANSIBLE_REMOTE_TEMP="$WORK/home/.ansible/tmp" \
    LC_ALL=C.UTF-8 ansible-playbook -i inventory playbook.yml \
    -e "package_dir=$WORK/opt/greet-package" -e "prefix=$WORK/opt/greet" "${@:2}" >"$1" 2>&1
}
if play first.log; then
  ok "the playbook ran"
else
  fail "ansible-playbook: $(cat first.log)"
  finish
fi
[ -x build/greet/DISK1/INSTALL ] && ok "unpacked once, here" || fail "nothing in build/greet"
diff -r build/greet "$WORK/opt/greet-package" >/dev/null &&
  ok "the disks sent whole" || fail "opt/greet-package differs from build/greet"
[ "$("$WORK/opt/greet/bin/greet")" = "Hello from greet" ] &&
  ok "the installer put greet in place" || fail "opt/greet/bin/greet does not greet"
for file in lib/libgreet.so.1 share/doc/MANUAL.TXT share/doc/README.TXT share/doc/Pod/Greet.pm \
  share/doc/pod/greet.pod; do
  [ -f "$WORK/opt/greet/$file" ] || fail "opt/greet/$file missing"
done
ok "the installer's files in place, both twins too"

if play second.log && grep -qE 'localhost +: ok=[0-9]+ +changed=0 ' second.log; then
  ok "a second run changes nothing"
else
  fail "second run: $(cat second.log)"
fi

# One byte of the header changed: refused before anything is unpacked.
cp GREET.EXE CHANGED.EXE
block=$(($(stat -c %s CHANGED.EXE) - $(tail -c 4 CHANGED.EXE | od -An -tu4 --endian=little)))
printf 'X' | dd of=CHANGED.EXE bs=1 seek=$((block + 300)) conv=notrunc status=none
if play changed.log -e package=CHANGED.EXE -e unpacked=build/changed -e "package_dir=$WORK/opt/changed" \
  -e "prefix=$WORK/opt/changed-prefix"; then
  fail "the play went on with a changed package: $(cat changed.log)"
else
  grep -q 'CHANGED.EXE: refused: bad signature' changed.log &&
    ok "a changed package stops the play at the signature" || fail "changed: $(cat changed.log)"
fi
[ ! -e build/changed ] && [ ! -e "$WORK/opt/changed" ] && [ ! -e "$WORK/opt/changed-prefix" ] &&
  ok "nothing of it unpacked, sent or installed" || fail "the changed package left files"
finish
