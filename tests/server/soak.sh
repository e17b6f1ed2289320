#!/bin/sh
# A long chaos run, not part of CI: drives the server with the chaos client
# for MINUTES (default 10), a minute a round, and prints after each minute
# the server's resident size, its open descriptors and the bytes verified.
# The console goes to /dev/null (it would fill the disk).
# Usage: tests/server/soak.sh [MINUTES] [BUILD_DIR (default build/all)]
set -u
minutes=${1:-10}
build=${2:-build/all}
"$build/echo_server" > /dev/null &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
sleep 1
echo "descriptors when idle: $(ls "/proc/$pid/fd" | wc -l)"

total=0
errors=0
printf '%6s %8s %11s %16s %6s\n' minute rss_kib descriptors bytes_verified errors
for minute in $(seq 1 "$minutes"); do
  out=$("$build/tests/server/chaos_client" --seconds 60 2>&1)
  status=$?
  if ! kill -0 $pid 2>/dev/null; then
    echo "the server has stopped"; echo "$out"; exit 1
  fi
  bytes=$(echo "$out" | sed -n 's/.*bytes verified \([0-9]*\).*/\1/p')
  round_errors=$(echo "$out" | sed -n 's/.*errors \([0-9]*\)$/\1/p')
  total=$((total + ${bytes:-0}))
  errors=$((errors + ${round_errors:-1}))
  [ "$status" -eq 0 ] || echo "$out" | grep -E '^error|seed' >&2
  sleep 1 # let the server notice the last departures
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  descriptors=$(ls "/proc/$pid/fd" | wc -l)
  printf '%6s %8s %11s %16s %6s\n' "$minute" "$rss" "$descriptors" "$total" "$errors"
done
[ "$errors" -eq 0 ]
