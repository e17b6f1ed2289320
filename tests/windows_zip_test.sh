#!/bin/sh
# Packs a Windows build tree into its .zip and checks what the zip holds.
# Usage: windows_zip_test.sh BUILD_DIR SYSTEM_NAME (win32 or win64)
set -eu
build=$1 system=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G ZIP -B "$work" >/dev/null)
zip=$(ls "$work"/*.zip)
name=$(basename "$zip" .zip)
echo "$name.zip"
case "$name" in
  echo-server-*-"$system") ;;
  *) echo "unexpected name $name.zip" >&2; exit 1 ;;
esac
listing=$(cd "$work" && cmake -E tar tf "$zip")
echo "$listing"
[ "$(echo "$listing" | sort | tr '\n' ' ')" = "$name/README.txt $name/echo_server.exe " ] ||
  { echo "the zip does not hold exactly echo_server.exe and README.txt" >&2; exit 1; }
