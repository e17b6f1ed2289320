#!/bin/sh
# The console lines in one list, packaging/console_lines.txt: the server's
# sources must print exactly those (the UDP endpoint's banner, which the
# server never opens, aside), and the English and Spanish manual pages of
# echo_server must each show every one, so that neither page can drift
# from what the server prints.
# Usage: console_lines_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "console_lines_test: $*" >&2; exit 1; }

grep -v '^#' "$source/packaging/console_lines.txt" | LC_ALL=C sort >"$work/listed"
# Each console_print's format text, without its line ends.
cat "$source"/server/*.cpp "$source"/setup/*.cpp |
  tr '\n' ' ' | grep -o 'console_print("[^"]*' | sed 's/^console_print("//; s/\(\\n\)*$//' |
  grep -v 'UDP' | LC_ALL=C sort >"$work/printed"
diff "$work/listed" "$work/printed" >&2 ||
  fail "the list and the server's console lines differ (< listed, > printed)"

for page in "$source/packaging/echo_server.1.in" "$source/packaging/es/echo_server.1.in"; do
  # Rendered on one long line each, spaces squeezed, as a reader sees it.
  LC_ALL=C.UTF-8 groff -k -K utf-8 -man -Tutf8 -rLL=300n -P-cbou "$page" |
    tr -s ' \t' ' ' >"$work/page"
  while IFS= read -r line; do
    pattern=$(printf '%s\n' "$line" | tr -s ' ' | sed 's/[].[*^$\\/]/\\&/g; s/%[dus]/[^ ]+/g')
    grep -Eq -- "$pattern" "$work/page" || fail "$page does not show: $line"
  done <"$work/listed"
  echo "$page: all $(wc -l <"$work/listed") console lines"
done
