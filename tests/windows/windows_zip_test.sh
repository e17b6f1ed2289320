#!/bin/sh
# Packs a Windows build tree into its .zip, checks what the zip holds, and
# reads the version resource and the ASLR and DEP marks back from the .exe
# it holds.
# Usage: windows_zip_test.sh BUILD_DIR SYSTEM_NAME (win32 or win64) VERSION
set -eu
build=$1 system=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G ZIP -B "$work" >/dev/null)
zip=$(ls "$work"/*.zip)
name=$(basename "$zip" .zip)
echo "$name.zip"
case "$name" in
  echo-server-"$version"-"$system") ;;
  *) echo "unexpected name $name.zip" >&2; exit 1 ;;
esac
listing=$(cd "$work" && cmake -E tar tf "$zip")
echo "$listing"
[ "$(echo "$listing" | LC_ALL=C sort | tr '\n' ' ')" = "$name/LEAME.txt $name/LICENSE.txt $name/README.txt $name/echo_bench.exe $name/echo_bench_plot.py $name/echo_server.exe " ] ||
  { echo "the zip does not hold exactly echo_server.exe, echo_bench.exe, echo_bench_plot.py, README.txt, LEAME.txt and LICENSE.txt" >&2; exit 1; }
(cd "$work" && cmake -E tar xf "$zip")
grep -q 'Copyright (c) [0-9]* the echo_server developers' "$work/$name/LICENSE.txt" ||
  { echo "LICENSE.txt holds no copyright line" >&2; exit 1; }
for exe in echo_server echo_bench; do
  /usr/bin/python3 "$(dirname "$0")/exe_version.py" "$work/$name/$exe.exe" "$version"
  /usr/bin/python3 "$(dirname "$0")/exe_protections.py" "$work/$name/$exe.exe"
done
for readme in README.txt LEAME.txt; do
  grep -q 'echo_bench.exe --connections 10' "$work/$name/$readme" ||
    { echo "$readme does not show how to check the server with echo_bench.exe" >&2; exit 1; }
  grep -q 'Python 3 \(with\|con\) matplotlib' "$work/$name/$readme" &&
    grep -q 'py echo_bench_plot.py ' "$work/$name/$readme" ||
    { echo "$readme does not say what echo_bench_plot.py needs and how to run it" >&2; exit 1; }
  # Every line ends in CR LF, as Notepad and type expect.
  [ "$(grep -c "$(printf '\r')\$" "$work/$name/$readme")" -eq "$(wc -l <"$work/$name/$readme")" ] ||
    { echo "$readme has a line that does not end in CR LF" >&2; exit 1; }
done
# The plotter is the one from the sources, which runs where Python does.
cmp "$work/$name/echo_bench_plot.py" "$(dirname "$0")/../../echo_bench/plot/echo_bench_plot" ||
  { echo "echo_bench_plot.py is not echo_bench's plotter" >&2; exit 1; }
/usr/bin/python3 "$work/$name/echo_bench_plot.py" --help | grep -q '^usage: echo_bench_plot' ||
  { echo "echo_bench_plot.py does not run" >&2; exit 1; }
# The Spanish one in UTF-8, marked as such for Notepad.
[ "$(head -c 3 "$work/$name/LEAME.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
  { echo "LEAME.txt does not start with UTF-8's byte-order mark" >&2; exit 1; }
iconv -f UTF-8 -t UTF-8 "$work/$name/LEAME.txt" >/dev/null ||
  { echo "LEAME.txt is not UTF-8" >&2; exit 1; }
grep -q 'Cómo ejecutarlo' "$work/$name/LEAME.txt" ||
  { echo "LEAME.txt is not the Spanish readme" >&2; exit 1; }
