#!/usr/bin/env bash
# Every relative link of the README and of docs/ leads somewhere: its file
# (or directory) exists, taken from the linking file's own directory, and
# an anchor names a heading of the Markdown file it points into, as the
# forge spells heading anchors. Links with a scheme (https:, mailto:) are
# not followed; fenced blocks and code spans hold no links.
#   docs_links_check.sh SOURCE_DIR
set -u
SRC=${1:?usage: docs_links_check.sh SOURCE_DIR}
cd "$SRC" || exit 1

# Prints what stands outside fenced blocks, code spans taken out.
prose() {
  awk '/^[ \t]*```/ { fenced = !fenced; next }
    !fenced { gsub(/`[^`]*`/, ""); print }' "$1"
}

# The anchors of a Markdown file's headings, one a line: lower case, blanks
# as hyphens, other punctuation dropped; a repeated one gets -1, -2, ...
anchors() {
  prose "$1" | awk '/^#+[ \t]/ {
      sub(/^#+[ \t]+/, ""); sub(/[ \t#]+$/, "")
      s = tolower($0); gsub(/[^a-z0-9 _-]/, "", s); gsub(/ /, "-", s)
      print (seen[s]++ ? s "-" (seen[s] - 1) : s)
    }'
}

# The targets of inline links and of reference definitions, one a line.
targets() {
  prose "$1" | grep -oE '\]\([^) ]+\)|^\[[^]]+\]: *[^ ]+' | sed -E 's/^\]\(//; s/\)$//; s/^\[[^]]+\]: *//'
}

if [ ! -f README.md ] || [ ! -d docs ]; then
  echo "no README.md or docs/ in $SRC"
  exit 1
fi
files=(README.md docs/*.md)
faults=0 links=0
for file in "${files[@]}"; do
  dir=$(dirname "$file")
  while read -r target; do
    [[ $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] && continue
    links=$((links + 1))
    path=${target%%#*} anchor=
    [[ $target == *"#"* ]] && anchor=${target#*#}
    where=$file
    [ -n "$path" ] && where=$dir/$path
    if [ ! -e "$where" ]; then
      echo "$file: link to $target: $where does not exist"
      faults=$((faults + 1))
    elif [ -n "$anchor" ] && [[ $where == *.md ]] && ! anchors "$where" | grep -qxF "$anchor"; then
      echo "$file: link to $target: no heading of $where has the anchor #$anchor"
      faults=$((faults + 1))
    fi
  done < <(targets "$file")
done
echo "${#files[@]} files, $links relative links, $faults broken"
[ "$faults" -eq 0 ]
