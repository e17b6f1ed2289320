#!/bin/sh
# Ends every program of the Wine prefix the Windows runs share, Wine's own
# among them (its services outlive the tests otherwise), and fails naming
# any process of the prefix still there 10 s later: a runner that left its
# program behind.
# Usage: wine_prefix_stop.sh PREFIX
set -u
prefix=$1
# Nothing running is fine: the last program may have taken its server along.
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -w

left_behind() {
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    if tr '\0' '\n' <"$environ" 2>/dev/null |
      grep -qxF "WINEPREFIX=$prefix"; then
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}

for _ in $(seq 100); do
  left=$(left_behind)
  [ -z "$left" ] && exit 0
  sleep 0.1
done
echo "wine_prefix_stop: still running in $prefix:" >&2
echo "$left" >&2
exit 1
