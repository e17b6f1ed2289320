#!/bin/sh
# Starts an echo server on port 9001 and has echo_bench check it, in both
# modes, with messages longer than one exchange: every byte must come back.
# Either command may start the program under Wine or qemu.
# Usage: bench_against_server.sh "ECHO_BENCH COMMAND" "ECHO_SERVER COMMAND"
set -u
bench=$1 server=$2
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null && { wait $pid; } 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "bench_against_server: $*" >&2; exit 1; }

$server >"$dir/console" &
pid=$!
tries=0
until grep -q 'MASCARA SELECT' "$dir/console" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -le 300 ] && kill -0 $pid 2>/dev/null || fail "the server did not start"
  sleep 0.1
done
for mode in pingpong stream; do
  $bench --mode $mode --connections 5 --size 10000 --seconds 0.5 \
    --warmup 0 || fail "echo_bench failed in $mode mode"
done
echo "bench_against_server: every byte came back, in both modes"
