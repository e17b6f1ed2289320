#!/bin/sh
# Ends every process of the Wine prefix the Windows runs share, and fails
# naming any of our programs still there 60 s later: a runner that left its
# program behind. Wine's own services are ended without failing: some of
# them outlive their server after a full run, blocked for good, and nothing
# else would end them.
# Usage: wine_prefix_stop.sh PREFIX
set -u
prefix=$1
# Nothing running is fine: the last program may have taken its server along.
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -k 2>/dev/null
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wineserver -w

# Each process of the prefix, a line each: its number and command line. One
# grep over every environment: a process for each would make a single look
# take seconds on a busy machine, past the test's time limit.
left_behind() {
  grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null |
    while IFS= read -r environ; do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      # printf: a Windows path is full of backslashes.
      printf '%s %s\n' "$pid" "$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    done
}
ours() { grep -E 'echo_(server|bench)\.exe'; }

# By the clock, not by count: each look takes time on a busy machine.
end=$(($(date +%s) + 60))
while :; do
  left=$(left_behind)
  stuck=$(printf '%s\n' "$left" | ours)
  [ -z "$stuck" ] && break
  [ "$(date +%s)" -ge "$end" ] && break
  sleep 0.1
done
for pid in $(printf '%s\n' "$left" | cut -d' ' -f1); do
  kill -KILL "$pid" 2>/dev/null
done
if [ -n "$stuck" ]; then
  echo "wine_prefix_stop: still running in $prefix (now ended):" >&2
  printf '%s\n' "$stuck" >&2
  exit 1
fi
[ -z "$left" ] || printf 'wine_prefix_stop: Wine'"'"'s own, ended:\n%s\n' "$left"
