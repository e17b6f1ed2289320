#!/bin/sh
# Ends every program of the Wine prefix the Windows runs share, Wine's own
# among them (its services outlive the tests otherwise), and fails naming
# any process of the prefix still there 30 s later (a runner that left its
# program behind), which it then ends.
# Usage: wine_prefix_stop.sh PREFIX
set -u
prefix=$1
# Nothing running is fine: the last program may have taken its server along.
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -w

# One grep over every environment: a process for each would make a single
# look take seconds on a busy machine, past the test's time limit.
left_behind() {
  grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null |
    while IFS= read -r environ; do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      # printf: a Windows path is full of backslashes.
      printf '%s %s\n' "$pid" "$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    done
}

# Wine's services end on their own once its server has gone, a moment later.
# By the clock, not by count: each look takes time on a busy machine.
end=$(($(date +%s) + 30))
while :; do
  left=$(left_behind)
  [ -z "$left" ] && exit 0
  [ "$(date +%s)" -ge "$end" ] && break
  sleep 0.1
done
echo "wine_prefix_stop: still running in $prefix:" >&2
printf '%s\n' "$left" >&2
# Named, then ended: left, they would fail every later run the same way.
for pid in $(printf '%s\n' "$left" | cut -d' ' -f1); do
  kill -KILL "$pid" 2>/dev/null
done
exit 1
