#!/bin/sh
# Starts an echo server on port 9001 and has echo_bench check it, in each
# mode, with messages longer than one exchange: every byte must come back;
# in connect mode every connection is announced on the console.
# Either command may start the program under Wine or qemu.
# Usage: bench_against_server.sh "ECHO_BENCH COMMAND" "ECHO_SERVER COMMAND"
set -u
. "$(dirname "$0")/../../support/wait_for_banner.sh"
bench=$1 server=$2
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null && { wait $pid; } 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "bench_against_server: $*" >&2; exit 1; }

$server >"$dir/console" &
pid=$!
wait_for_banner "$dir/console" $pid 30 || fail "the server did not start"
# echo_bench prints a report or a verdict, whatever it meets: a run under
# Wine or qemu that printed nothing at all never reached its code (Wine,
# on a busy machine, once failed to start one so), and runs once more,
# saying so; so does one emulated that completed nothing in its time and
# said nothing else (on a busy machine a connect of 10000 bytes took half
# a second), for twice as long. The native tool has neither excuse: each
# of its failures is reported at once.
case " $bench " in
*_run.sh\ *) emulated=1 ;;
*) emulated=0 ;;
esac
# Every line of the tool's own says that nothing completed in the time
# (a Windows build ends its lines with CR LF).
completed_nothing() {
  [ "$status" -eq 1 ] && grep -q 'no message completed in the measured time' "$dir/err" &&
    ! tr -d '\r' <"$dir/err" | grep '^echo_bench' | grep -qv 'no message completed in the measured time$'
}
seconds=2
bench_mode() {
  $bench --mode "$1" --connections 5 --size 10000 --seconds $seconds \
    --warmup 0 >"$dir/out" 2>"$dir/err"
  status=$?
  cat "$dir/out"
  cat "$dir/err" >&2
}
for mode in pingpong stream connect; do
  bench_mode $mode
  if [ "$emulated" = 1 ] && [ "$status" -ne 0 ] && [ ! -s "$dir/out" ] && [ ! -s "$dir/err" ]; then
    echo "bench_against_server: echo_bench ended with status $status in $mode mode, printing nothing; once more" >&2
    bench_mode $mode
  elif [ "$emulated" = 1 ] && completed_nothing; then
    echo "bench_against_server: echo_bench completed nothing in $mode mode; once more, for twice as long" >&2
    seconds=4
    bench_mode $mode
  fi
  [ "$status" -eq 0 ] || fail "echo_bench failed in $mode mode (status $status)"
  [ "$mode" != connect ] || rate=$(sed -n 's/^connect 5 x 10000 B: \([0-9]*\) connections\/s.*/\1/p' "$dir/out")
done
# Each run's five connections, and each connection that connect mode
# completed (its rate a second, rounded, over the time it was given).
announced=$(grep -c '^COMUNICACION ESTABLECIDA CON CLIENTE' "$dir/console")
least=$((5 + 5 + ${rate:-0} * seconds - 1))
[ "$announced" -ge "$least" ] || fail "only $announced connections announced, of at least $least"
echo "bench_against_server: every byte came back, in each mode; $announced connections"
