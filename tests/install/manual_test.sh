#!/usr/bin/env bash
# The manual pages and the bash completion against the tools themselves:
# every page renders without a warning, every option a command's --help
# names is in its page, and the completion offers the commands and exactly
# the options each command's --help names.
#   manual_test.sh PACK SFX MAN_DIR COMPLETION
set -uo pipefail
. "$(dirname "$0")/install_lib.sh"
pack=$1 sfx=$2 man=$3 completion=$4
install_setup manual

for page in tessaly-pack tessaly-sfx tessaly; do
  if groff -man -ww -z -Tutf8 "$man/$page.1" 2>"$WORK/$page.err" && [ ! -s "$WORK/$page.err" ]; then
    ok "$page(1) renders"
  else
    fail "$page(1): $(cat "$WORK/$page.err")"
  fi
done

# The options a help text names: on its usage line and where an option's
# line starts.
help_options() {
  "$@" --help | grep -E '^(Usage:|  -)' | grep -oE '(^|[ [])(-o|-d|--[a-z][a-z-]*)' | tr -d ' [' | sort -u
}
# The pages' text with roff's dashes plain.
pack_page=$(sed 's/\\-/-/g' "$man/tessaly-pack.1")
sfx_page=$(sed 's/\\-/-/g' "$man/tessaly-sfx.1")

commands=(build disk list verify extract sign)
for command in "${commands[@]}"; do
  for option in $(help_options "$pack" "$command") --help; do
    grep -qe "$option\b" <<<"$pack_page" || fail "tessaly-pack(1) lacks $command's $option"
  done
done
ok "tessaly-pack(1) names every option of every command"
for option in $(help_options "$sfx") --help --version; do
  grep -qe "$option\b" <<<"$sfx_page" || fail "tessaly-sfx(1) lacks $option"
done
ok "tessaly-sfx(1) names every option"

# shellcheck disable=SC1090
. "$completion"
# What the completion offers for the words given, the last being the one
# completed, sorted.
offered() {
  COMP_WORDS=(tessaly-pack "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _tessaly_pack
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
listed=$("$pack" --help | sed -n '/^Commands:/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' ' | sort)
want=$(printf '%s\n' "$listed" --help --version | sort)
[ "$(offered '')" = "$want" ] && ok "completion: the commands" || fail "completion: commands $(offered '')"
for command in "${commands[@]}"; do
  want=$( (help_options "$pack" "$command"; echo --help) | sort -u)
  got=$(offered "$command" -)
  [ "$got" = "$want" ] && ok "completion: $command's options" || fail "completion: $command: $got; help: $want"
done
[ "$(offered build --menu-label '')" = "$(printf 'create\nextract')" ] &&
  ok "completion: --menu-label's words" || fail "completion: --menu-label: $(offered build --menu-label '')"
mkdir -p "$WORK/myapp/disk1"
cd "$WORK" || exit 1
[ "$(offered build --disk my)" = myapp ] && ok "completion: --disk takes a path" ||
  fail "completion: --disk: $(offered build --disk my)"
finish
