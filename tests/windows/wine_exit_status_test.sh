#!/bin/sh
# Wine's server kills a program still there about half a second after it
# ended, which an emulated one on a busy machine can be; the runner must
# still report the status the program ended with. Here the program's last
# system call is held up for 2 s, so the kill happens every time.
# Usage: wine_exit_status_test.sh RUNNER PROGRAM.exe PREFIX
set -u
runner=$1 program=$2 prefix=$3
dir=$(mktemp -d)
# The server kept below is ended with the test, passed or failed.
trap 'WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "wine_exit_status_test: $*" >&2; exit 1; }

# Wine's server and services, started here untraced and kept until the
# test ends (however slow a busy machine makes the runs below, the server
# must not end and start again under strace), so that only the program's
# end is held up: the server the last test left is let end first (a second
# one cannot start beside it). Not on the test's output, which ctest reads
# until every process holding it has ended.
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -w
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -p600 </dev/null >/dev/null 2>&1
sh "$runner" "$program" --help >/dev/null 2>&1

# status, then the program's arguments
for row in "0 --help" "2 --bogus"; do
  set -- $row
  want=$1
  shift
  timeout 120 strace -f -qq -o /dev/null -e trace=exit_group \
    -e inject=exit_group:delay_enter=2000000 \
    sh "$runner" "$program" "$@" >"$dir/out" 2>"$dir/err"
  got=$?
  grep -q "Wine's server killed the program" "$dir/err" ||
    fail "$*: not killed late (status $got), so nothing was shown: $(tail -3 "$dir/err")"
  [ "$got" -eq "$want" ] || fail "$*: status $got, where the program said $want"
done
echo "wine_exit_status_test: each status kept through Wine's late kill"
