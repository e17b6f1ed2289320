#!/bin/sh
# The load generator against the reference server, briefly, in both modes:
# both must work for bench/compare to mean anything.
# Usage: bench_smoke.sh ECHO_BENCH BASELINE_ECHO PORT
set -eu
bench=$1 baseline=$2 port=$3
"$baseline" "$port" &
pid=$!
trap 'kill $pid' EXIT
# Once it listens (it says nothing), however long a busy machine takes to
# start it; a bound only on a server that never comes up.
tries=0
until ss -Hltn "sport = :$port" | grep -q .; do
  kill -0 $pid 2>/dev/null || { echo "the reference server ended" >&2; exit 1; }
  tries=$((tries + 1))
  [ $tries -le 600 ] || { echo "the reference server does not listen" >&2; exit 1; }
  sleep 0.05
done
for load in "pingpong 1 64" "pingpong 8 20000" "stream 4 8000"; do
  set -- $load
  "$bench" --port "$port" --mode "$1" --connections "$2" --size "$3" \
    --seconds 0.3 --warmup 0.1
done
