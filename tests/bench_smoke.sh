#!/bin/sh
# The load generator against the reference server, briefly, in both modes:
# both must work for bench/compare to mean anything.
# Usage: bench_smoke.sh ECHO_BENCH BASELINE_ECHO PORT
set -eu
bench=$1 baseline=$2 port=$3
"$baseline" "$port" &
pid=$!
trap 'kill $pid' EXIT
sleep 0.3
for load in "pingpong 1 64" "pingpong 8 20000" "stream 4 8000"; do
  set -- $load
  "$bench" --port "$port" --mode "$1" --connections "$2" --size "$3" \
    --seconds 0.3 --warmup 0.1
done
