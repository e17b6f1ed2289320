#!/bin/bash
# echo_bench --processes and --align against real servers, each case in
# network, mount and PID namespaces of its own (its /proc shows only its
# own processes, so that one left running is seen, and every process it
# started ends with it):
#   server_count     three processes' bytes add up to the report's, and
#                    the server's own count of bytes echoed agrees, in
#                    pingpong and stream mode; the server's processor time
#                    (--cpu-pid) is read once, by the first; auto on two
#                    processors runs two, on one of them one
#   stop_signals     SIGTERM and SIGINT to the tool stop every process it
#                    started, at once, with status 143 and 130
#   failing_process  a process that meets a corrupting server fails the
#                    run, named, and no process is left, in either mode
#   killed_process   a process killed by a signal fails the run, named by
#                    its number with the status it ended with; the others
#                    stop and no process is left
#   aligned_machines two machines (a network namespace each, its own
#                    server) started 1.3 s apart: with --align their logs
#                    start on the same second and merge into whole
#                    intervals; without, merge says how much of the whole
#                    each covers
# Usage: bench_processes_test.sh ECHO_BENCH EPOLL_FIXTURE FAULTY_SERVER CASE
set -u
if [ "${BENCH_PROCESSES_INSIDE:-}" != 1 ]; then
  # Not root: the same namespaces inside a user namespace of our own.
  as_root=
  unshare --net --mount --pid --fork true 2>/dev/null || as_root=--map-root-user
  exec env BENCH_PROCESSES_INSIDE=1 unshare $as_root --net --mount --pid --fork \
    --kill-child --mount-proc "$0" "$@"
fi
bench=$(readlink -f "$1")
fixture=$(readlink -f "$2")
faulty=$(readlink -f "$3")
case=$4
ip link set lo up
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=7000
failures=0
fail() { echo "FAIL ($case): $*" >&2; failures=$((failures + 1)); }
calc() { awk "BEGIN { print ($1) }"; }

serve() {
  # Emptied first: the last server's "listening" is not this one's.
  : >"$work/server"
  "$fixture" "$port" 127.0.0.1 >"$work/server" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/server" && return 0
    sleep 0.05
  done
  fail "the server did not start: $(cat "$work/server")"
  exit 1
}

# The echo_bench processes of this namespace, by number.
left_running() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = echo_bench ] && echo "${p#/proc/}"
  done
}

# A run's closing line's figure: bytes, connections.
closing() { sed -n "s/^#\[echo_bench run: .*, $1 \([0-9]*\),.*/\1/p" "$2"; }

case "$case" in
server_count)
  # Each mode: the bytes a connection may have in flight when the measured
  # time ends, echoed after it (a message; a stream's window of 64 KiB).
  for run in "pingpong 64" "stream 65536"; do
    set -- $run
    mode=$1 in_flight=$2
    serve
    timeout 60 "$bench" --port "$port" --mode "$mode" --processes 3 --connections 6 \
      --seconds 1 --warmup 0 --cpu-pid "$server_pid" --hlog "$work/whole.hlog" \
      >"$work/out" 2>"$work/err"
    status=$?
    # The server's time is read by the first process alone, so that the
    # whole holds it once: the others' would be the same server's.
    read_by=$(sed -n 's/^#\[echo_bench process \([0-9]*\): .*, server_cpu_s \([0-9.-]*\)\].*/\1 \2/p' "$work/whole.hlog" |
      awk '$2 >= 0 { printf "%s ", $1 }')
    [ "$read_by" = "1 " ] || fail "$mode: the server's time read by processes '${read_by}', not by 1 alone"
    grep -q '^server processor time: ' "$work/out" || fail "$mode: no server processor time in the report: $(cat "$work/out")"
    [ "$status" = 0 ] || fail "$mode: status $status: $(cat "$work/err")"
    kill -TERM "$server_pid"
    wait "$server_pid"
    server_pid=
    echoed=$(sed -n 's/^echoed //p' "$work/server")
    reported=$(closing bytes "$work/whole.hlog")
    # Whole digits: Debian's awk prints a sum past 2^31 as 2.18516e+09,
    # which a stream on a fast machine reaches in its second.
    sum=$(sed -n 's/^#\[echo_bench process [0-9]*: .*, bytes \([0-9]*\),.*/\1/p' "$work/whole.hlog" |
      awk '{ s += $1; n++ } END { printf "%d %.0f\n", n, s }')
    [ "$sum" = "3 $reported" ] || fail "$mode: the processes' bytes ($sum) are not the report's ($reported)"
    grep -q "^$mode 6 x 64 B: " "$work/out" || fail "$mode: not the report of 6 connections: $(cat "$work/out")"
    grep -q '^processes: 3, ' "$work/out" || fail "$mode: the report does not say 3 processes: $(cat "$work/out")"
    [ -n "$echoed" ] && [ -n "$reported" ] && [ "$reported" -gt 0 ] &&
      [ "$echoed" -ge "$reported" ] && [ "$echoed" -le $((reported + 6 * in_flight)) ] ||
      fail "$mode: the server echoed ${echoed:-?} bytes, the report counts ${reported:-?}"
    echo "$mode: reported $reported bytes, the server echoed $echoed"
  done
  # auto: one a processor it may run on, in either mode; on one of the
  # machine's processors, one process, however many the machine has.
  if [ "$(nproc --all)" -ge 2 ]; then
    serve
    for mode in pingpong stream; do
      timeout 60 taskset -c 0,1 "$bench" --port "$port" --mode "$mode" \
        --processes auto --connections 2 --seconds 0.5 --warmup 0 \
        >"$work/out" 2>"$work/err"
      grep -q '^processes: 2, ' "$work/out" ||
        fail "$mode: --processes auto on two processors: $(cat "$work/out" "$work/err")"
      timeout 60 taskset -c 0 "$bench" --port "$port" --mode "$mode" \
        --processes auto --connections 2 --seconds 0.5 --warmup 0 --json \
        >"$work/out" 2>"$work/err"
      grep -q '"processes": 1, ' "$work/out" ||
        fail "$mode: --processes auto on one processor of $(nproc --all): $(cat "$work/out" "$work/err")"
    done
  fi
  ;;
stop_signals)
  serve
  for signal in TERM INT; do
    "$bench" --port "$port" --processes 2 --connections 2 --seconds 60 \
      --warmup 0 >"$work/out" 2>"$work/err" &
    tool=$!
    children=
    for _ in $(seq 200); do
      children=$(cat "/proc/$tool/task/$tool/children" 2>/dev/null)
      [ "$(echo $children | wc -w)" = 2 ] && break
      sleep 0.05
    done
    [ "$(echo $children | wc -w)" = 2 ] || fail "SIG$signal: the tool has not two processes: '$children'"
    # Under way: connected, measuring.
    sleep 0.5
    kill -"$signal" "$tool"
    for _ in $(seq 100); do
      kill -0 "$tool" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$tool" 2>/dev/null; then
      fail "SIG$signal: the tool still runs 10 s after it"
      kill -KILL "$tool"
    fi
    wait "$tool"
    status=$?
    [ "$status" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal: status $status: $(cat "$work/err")"
    # Its processes may take a moment to be reaped by the namespace's init.
    for _ in $(seq 50); do
      [ -z "$(left_running)" ] && break
      sleep 0.1
    done
    [ -z "$(left_running)" ] || fail "SIG$signal: left running: $(left_running)"
    [ "$failures" -eq 0 ] && echo "SIG$signal: status $status, nothing left: $(cat "$work/err")"
  done
  ;;
failing_process)
  for mode in pingpong stream; do
    # The corrupting server, which changes one byte of its first connection,
    # on a listening socket handed over as descriptor 3.
    python3 -c 'import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
os.dup2(s.fileno(), 3)
os.execv(sys.argv[2], sys.argv[2:])' "$port" "$faulty" flip &
    server_pid=$!
    # Listening, however slow the machine: seen from the table of sockets,
    # since a connection to look would be the one it corrupts.
    for _ in $(seq 300); do
      [ -n "$(ss -Hltn "sport = :$port")" ] && break
      sleep 0.05
    done
    timeout 60 "$bench" --port "$port" --mode "$mode" --processes 3 --connections 3 \
      --seconds 30 --warmup 0 >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 1 ] || fail "$mode: status $status, not 1: $(cat "$work/err")"
    grep -Eq "^echo_bench: process [123]: connection 1 to 127.0.0.1:$port: a byte came back changed" "$work/err" ||
      fail "$mode: no process named: $(cat "$work/err")"
    [ "$(grep -c ': stopped, its figures left out' "$work/err")" = 2 ] ||
      fail "$mode: not the two others stopped: $(cat "$work/err")"
    [ -z "$(left_running)" ] || fail "$mode: left running: $(left_running)"
    echo "$mode:"
    cat "$work/err"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null
    server_pid=
  done
  ;;
killed_process)
  serve
  # Five connections in three: 2, 2 and 1, the third's share its own.
  "$bench" --port "$port" --processes 3 --connections 5 --seconds 30 \
    --warmup 0 >"$work/out" 2>"$work/err" &
  tool=$!
  third=
  for _ in $(seq 200); do
    for child in $(cat "/proc/$tool/task/$tool/children" 2>/dev/null); do
      tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q -- ' --connections 1 ' &&
        third=$child
    done
    [ -n "$third" ] && break
    sleep 0.05
  done
  if [ -z "$third" ]; then
    fail "no process with the third's share: $(cat "$work/err")"
  else
    sleep 0.5
    kill -KILL "$third"
  fi
  for _ in $(seq 100); do
    kill -0 "$tool" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$tool" 2>/dev/null; then
    fail "the tool still runs 10 s after its process was killed"
    kill -KILL "$tool"
  fi
  wait "$tool"
  status=$?
  [ "$status" = 1 ] || fail "status $status, not 1: $(cat "$work/err")"
  grep -qx "echo_bench: process 3: ended with status $((128 + 9))" "$work/err" ||
    fail "the killed process is not named: $(cat "$work/err")"
  [ "$(grep -c ': stopped, its figures left out' "$work/err")" = 2 ] ||
    fail "not the two others stopped: $(cat "$work/err")"
  for _ in $(seq 50); do
    [ -z "$(left_running)" ] && break
    sleep 0.1
  done
  [ -z "$(left_running)" ] || fail "left running: $(left_running)"
  cat "$work/err"
  ;;
aligned_machines)
  # Each machine: a network of its own, with its own server.
  machine() { # NAME WORDS...
    local name=$1
    shift
    unshare --net sh -c 'ip link set lo up
      "$0" 7000 127.0.0.1 >/dev/null & server=$!
      sleep 0.1
      "$@"; status=$?
      kill $server
      exit $status' "$fixture" timeout 60 "$bench" --port 7000 --connections 2 \
      --warmup 0.2 --seconds 2 --interval 0.5 --hlog "$work/$name.hlog" "$@" \
      >"$work/$name.out" 2>&1
  }
  for run in aligned apart; do
    align=()
    [ "$run" = aligned ] && align=(--align 3)
    # The first starts just after a multiple of 3 s of the wall clock, the
    # second 1.3 s later: both warm-ups end before the next multiple.
    for _ in $(seq 400); do
      [ "$(calc "$(date +%s.%N) % 3 < 0.2")" = 1 ] && break
      sleep 0.01
    done
    [ "$run" = aligned ] && launched=$(date +%s.%N)
    machine "$run-a" "${align[@]}" &
    first=$!
    sleep 1.3
    machine "$run-b" "${align[@]}"
    [ $? = 0 ] || fail "$run: the second machine failed: $(cat "$work/$run-b.out")"
    wait "$first" || fail "$run: the first machine failed: $(cat "$work/$run-a.out")"
    "$bench" merge "$work/$run-a.hlog" "$work/$run-b.hlog" >"$work/$run.merged" 2>"$work/$run.says" ||
      fail "$run: merge: $(cat "$work/$run.says")"
    starts=$(sed -n 's/^#\[StartTime: \([0-9.]*\) .*/\1/p' "$work/$run-a.hlog" "$work/$run-b.hlog" | tr '\n' ' ')
    echo "$run: StartTimes $starts"
    cat "$work/$run.merged" "$work/$run.says"
  done
  # Aligned: the same second, four whole half-seconds, nothing said.
  set -- $(sed -n 's/^#\[StartTime: \([0-9.]*\) .*/\1/p' "$work/aligned-a.hlog" "$work/aligned-b.hlog")
  [ "$#" = 2 ] && [ "$1" = "$2" ] && [ "$(calc "$1 % 3")" = 0 ] || fail "aligned: StartTimes $*"
  # On the multiple after the first's warm-up (0.2 s), not the one before.
  [ "$(calc "$1 >= $launched + 0.2")" = 1 ] ||
    fail "aligned: StartTime $1 before the warm-up's end ($launched + 0.2 s)"
  lines=$(grep -c ' s: .* messages/s' "$work/aligned.merged")
  whole=$(grep -Ec '^(0-0.5|0.5-1|1-1.5|1.5-2) s: ' "$work/aligned.merged")
  [ "$lines" = 4 ] && [ "$whole" = 4 ] || fail "aligned: not four whole intervals: $(cat "$work/aligned.merged")"
  # A machine held up at its end stops late, and merge, which knows no
  # asked time, says its log ends apart; but not that they began apart.
  [ ! -s "$work/aligned.says" ] || [ "$(grep -c 'hlog: .* from 0\.000 s to ' "$work/aligned.says")" = 2 ] ||
    fail "aligned: merge said: $(cat "$work/aligned.says")"
  # Apart: the whole is longer than each, partial intervals at its ends,
  # and merge says how much of it each covers.
  lines=$(grep -c ' s: .* messages/s' "$work/apart.merged")
  [ "$lines" -gt 4 ] || fail "apart: $lines intervals: the runs did not start apart"
  grep -q 'the logs do not cover the same seconds' "$work/apart.says" ||
    fail "apart: merge did not say so: $(cat "$work/apart.says")"
  # Each ran its 2 s, or longer on a busy machine: the seconds its own
  # closing line gives.
  for log in a b; do
    ran=$(sed -n 's/^#\[echo_bench run: .*, seconds \([0-9.]*\),.*/\1/p' "$work/apart-$log.hlog")
    [ -n "$ran" ] && [ "$(calc "$ran >= 2")" = 1 ] || fail "apart-$log: ran ${ran:-no} seconds"
    grep -q "apart-$log.hlog: $(calc "sprintf(\"%.3f\", $ran)") s of the whole's [0-9.]* s ([0-9]* %), from " "$work/apart.says" ||
      fail "apart: not $log's share of its $ran s: $(cat "$work/apart.says")"
  done
  ;;
*)
  echo "no such case: $case" >&2
  exit 2
  ;;
esac
[ "$failures" -eq 0 ] && echo "PASS ($case)" && exit 0
echo "$failures failure(s)" >&2
exit 1
