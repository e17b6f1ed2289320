#!/bin/bash
# Runs a test script as a user without privileges, so that its way of making
# namespaces without root is tried on every run, root's or not. As root, the
# script and every file given to it are copied where any user may read them
# (the checkout may be in a folder only root can enter) and run as nobody.
# Usage: unprivileged.sh SCRIPT [ARG...]
set -u
[ "$(id -u)" -eq 0 ] || exec "$@"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
args=()
for arg in "$@"; do
  if [ -f "$arg" ]; then
    mkdir "$work/${#args[@]}"
    cp "$arg" "$work/${#args[@]}/"
    arg=$work/${#args[@]}/$(basename "$arg")
  fi
  args+=("$arg")
done
chmod -R a+rX "$work"
cd "$work" && setpriv --reuid=nobody --regid=nogroup --clear-groups "${args[@]}"
