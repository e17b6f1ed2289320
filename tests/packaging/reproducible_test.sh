#!/bin/sh
# Builds each package twice with scripts/package.sh, from two clones of the
# checkout in two folders, at two times, under two umasks, with nothing
# set in the environment, and checks that the two are the same bit for bit;
# when they are not, says which file inside differs.
# Usage: reproducible_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$source" rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "not a git checkout: nothing to compare"; exit 77; }

build() { # FOLDER UMASK
  git clone -q "$source" "$1"
  (cd "$1" && umask "$2" && env -u SOURCE_DATE_EPOCH TZ=Pacific/Auckland \
    scripts/package.sh deb >/dev/null && env -u SOURCE_DATE_EPOCH \
    scripts/package.sh windows >/dev/null && env -u SOURCE_DATE_EPOCH \
    scripts/package.sh oci >/dev/null)
}
build "$work/first" 022
sleep 1
build "$work/a/second/folder" 077

differ=0
for package in "$work"/first/build/package/*; do
  name=$(basename "$package")
  other=$work/a/second/folder/build/package/$name
  if cmp -s "$package" "$other"; then
    echo "$name: the same ($(sha256sum <"$package" | cut -c1-16))"
    continue
  fi
  differ=1
  echo "$name: the two builds differ" >&2
  # Names the file inside that differs, and how (installed with the
  # package tools by scripts/install_build_tools.sh).
  diffoscope --text - "$package" "$other" | head -100 >&2 || true
done
[ -n "$(ls "$work"/first/build/package)" ] || { echo "no package built" >&2; exit 1; }
exit $differ
