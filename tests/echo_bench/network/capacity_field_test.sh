#!/bin/bash
# echo_bench capacity against real servers, as a user would put it in
# front of them, each answer checked by plain runs of echo_bench --rate:
# at the answer, with the connections and processes of its steps, three
# of five hold at least (the answer held three tries of three; a busy
# machine may still spoil a second's run there); at one and a half times
# it, three do not all hold (else the answer was low; an answer that names
# the tool claims no more than what the server held). A run holds when it kept
# its rate (within half the resolution, and two messages) and met the
# objective, by what it measured, as a step of the search does.
# The servers: echo_server itself (no --connections: it serves 63 clients
# and closes the 64th at once), HAProxy and nginx's stream module in front
# of two backends (echo_server and the epoll fixture, as in proxy_test.sh;
# HAProxy also at a maxconn of its own, past which it accepts none),
# xinetd's internal echo (which writes each echo in pieces of 1 KiB
# without TCP_NODELAY: a search of 4 KiB messages names Nagle's algorithm;
# its capacity is checked at 64 bytes, which go out whole), socat,
# and the test servers of known capacity (the hold server, 200 a second;
# the knee server, 1000).
# Each case runs in network, mount and PID namespaces of its own: every
# process it starts ends with it.
# Usage: capacity_field_test.sh ECHO_BENCH ECHO_SERVER FIXTURE FAULTY CASE
set -u
if [ "${FIELD_TEST_INSIDE:-}" != 1 ]; then
  as_root=
  unshare --net --mount --pid --fork true 2>/dev/null || as_root=--map-root-user
  exec env FIELD_TEST_INSIDE=1 unshare $as_root --net --mount --pid --fork \
    --kill-child --mount-proc "$0" "$@"
fi
. "$(dirname "$0")/../../support/wait_for_banner.sh"
. "$(dirname "$0")/proxy_configs.sh"
bench=$(readlink -f "$1")
server=$(readlink -f "$2")
fixture=$(readlink -f "$3")
faulty=$(readlink -f "$4")
case=$5
PATH=$PATH:/usr/sbin
ip link set lo up
work=$(mktemp -d "$PWD/capacity_field.$case.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    { kill -9 "$pid" && wait "$pid"; } 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0 busy_misses=0
fail() { echo "FAIL ($case): $*" >&2; failures=$((failures + 1)); }

# True once something listens on 127.0.0.1:PORT, within 10 s.
listens() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
started() { pids+=("$!"); }

echo_server() {
  # Its console is kept up to its banner, then let go: at some 150 bytes
  # an echo a case would write gigabytes, and a file's writeback stalls
  # the server now and then, which is no capacity of its own.
  "$server" > >(sed -u '/MASCARA SELECT/q' >"$work/console"; exec cat >/dev/null) 2>&1 &
  started
  wait_for_banner "$work/console" "$!" 10 ||
    { fail "echo_server did not start: $(cat "$work/console")"; exit 1; }
}
epoll_fixture() {
  "$fixture" "$1" 127.0.0.1 >"$work/fixture" 2>&1 &
  started
  listens "$1" || { fail "the fixture did not start"; exit 1; }
}
# A test server of faulty_echo_server's on PORT, its listening socket
# handed over as descriptor 3.
faulty_server() {
  local port=$1
  shift
  python3 -c '
import os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
if s.fileno() == 3:
    os.set_inheritable(3, True)
else:
    os.dup2(s.fileno(), 3)
os.execv(sys.argv[2], sys.argv[2:])' "$port" "$faulty" "$@" &
  started
  listens "$port" || { fail "faulty_echo_server $* did not start"; exit 1; }
}
# $1 haproxy or nginx; $2 HAProxy's maxconn (default none): past it, the
# connections wait in its queue, never accepted.
proxy() {
  case $1 in
  haproxy)
    haproxy_config "$work/haproxy.cfg" 7000 30s 1024 "${2:-}" 4000
    haproxy -db -f "$work/haproxy.cfg" >"$work/proxy.log" 2>&1 &
    ;;
  nginx)
    nginx_config "$work/nginx.conf" "$work" 7000 4096 "" 1024
    nginx -p "$work" -c "$work/nginx.conf" -e "$work/proxy.log" &
    ;;
  esac
  started
  listens 7000 || { fail "$1 did not start: $(cat "$work/proxy.log")"; exit 1; }
}
xinetd_echo() {
  cat >"$work/xinetd.conf" <<EOF
defaults
{
  instances = UNLIMITED
  per_source = UNLIMITED
  cps = 100000 1
}
service echo
{
  type = INTERNAL
  id = echo-stream
  socket_type = stream
  protocol = tcp
  user = root
  wait = no
  bind = 127.0.0.1
  port = 7
}
EOF
  xinetd -dontfork -f "$work/xinetd.conf" -pidfile "$work/xinetd.pid" \
    >"$work/xinetd.log" 2>&1 &
  started
  listens 7 || { fail "xinetd did not start: $(cat "$work/xinetd.log")"; exit 1; }
}
socat_echo() {
  socat "TCP-LISTEN:9003,bind=127.0.0.1,fork,reuseaddr,backlog=1024" PIPE &
  started
  listens 9003 || { fail "socat did not start"; exit 1; }
}

# A field of the JSON object on stdin (python's repr: None for null).
field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[sys.argv[1]])' "$1"; }

# search PORT OBJECTIVE WORDS...: the search, its answer's line in answer.
search() {
  local port=$1 objective=$2
  shift 2
  timeout 280 "$bench" capacity --port "$port" --objective "$objective" \
    --json "$@" >"$work/search" 2>"$work/search_err"
  status=$?
  answer=$(tail -n 1 "$work/search")
  echo "$case: search: status $status: $answer"
}

# The connections of the steps at RATE in the search (the last such).
connections_at() {
  python3 -c '
import json, sys
c = None
for line in open(sys.argv[1]):
    o = json.loads(line)
    if "step" in o and o["asked"] == float(sys.argv[2]):
        c = o["connections"]
print(c)' "$work/search" "$1"
}

# held_runs MOST HELD BROKE PORT RATE CONNECTIONS PERCENTILE BOUND_US
# RESOLUTION WORDS...: plain runs at RATE, MOST at most, until HELD of
# them held or BROKE did not; how many held, in held, of runs, and their
# figures in said.
held_runs() {
  local most=$1 enough_held=$2 enough_broke=$3
  local port=$4 rate=$5 connections=$6 key=$7 bound=$8 resolution=$9
  shift 9
  held=0 runs=0
  said=
  while [ "$runs" -lt "$most" ] && [ "$held" -lt "$enough_held" ] &&
    [ $((runs - held)) -lt "$enough_broke" ]; do
    runs=$((runs + 1))
    timeout 60 "$bench" --port "$port" --rate "$rate" --connections "$connections" \
      --seconds 1 --warmup 0.3 --json "$@" >"$work/run" 2>"$work/run_err"
    local verdict
    verdict=$(python3 -c '
import json, sys
try:
    r = json.loads(open(sys.argv[1]).read().splitlines()[-1])
except (ValueError, IndexError):
    print("failed -"); sys.exit()
rate, bound, resolution = float(sys.argv[2]), float(sys.argv[4]), float(sys.argv[5])
if r.get("messages_per_s") is None or r.get(sys.argv[3]) is None:
    print("failed -"); sys.exit()
messages = r["messages_per_s"] * r["seconds"]
kept = messages >= rate * r["seconds"] * (1 - resolution / 2) - 2
met = r[sys.argv[3]] <= bound
print("%s %.0f/s,%s=%.0fus" % ("held" if kept and met else "broke",
      r["messages_per_s"], sys.argv[3][:-3], r[sys.argv[3]]))' \
      "$work/run" "$rate" "$key" "$bound" "$resolution")
    [ "${verdict%% *}" = held ] && held=$((held + 1))
    said+="${said:+ }${verdict#* }"
  done
}

# check PORT PERCENTILE_KEY BOUND_US RESOLUTION [WORDS...]: the answer of
# the last search, held by plain runs at it and not always at 1.5 times.
check() {
  local port=$1 key=$2 bound=$3 resolution=$4
  shift 4
  local kind rate connections
  kind=$(field answer <<<"$answer")
  rate=$(field held <<<"$answer")
  [ "$status" -eq 0 ] || { fail "the search ended with status $status: $(cat "$work/search_err")"; return; }
  case $kind in
  server | tool | most) ;;
  *) fail "no capacity to check: $answer"; return ;;
  esac
  rate=${rate%.0}
  # The answer's last step's connections, within the limit the search
  # ended with (read after that step, it may be lower).
  connections=$(connections_at "$rate")
  local limit
  limit=$(field connection_limit <<<"$answer")
  [ "$limit" = None ] || [ "$connections" -le "$limit" ] || connections=$limit
  # The processes of the steps, too: how the load arrives is part of what
  # was measured (echo_server holds more from one busy process, whose
  # messages come in bursts, than from two).
  # At the answer most of five hold (a second's run is spoiled now and
  # then by a busy machine, or a server's own pause: one such is no
  # verdict); at one and a half times it, not all of three.
  held_runs 5 3 3 "$port" "$rate" "$connections" "$key" "$bound" "$resolution" "$@"
  local at=$held at_runs=$runs at_said=$said
  local higher=$(((rate * 3 + 1) / 2))
  held_runs 3 3 1 "$port" "$higher" "$connections" "$key" "$bound" "$resolution" "$@"
  echo "field: $case: $kind $rate/s, $connections connections;" \
    "at $rate/s: $at of $at_runs held ($at_said);" \
    "at $higher/s: $held of $runs held ($said)"
  # The two failures a busy machine makes of seconds' runs at the edge,
  # and the only ones the case is run again for: runs at the answer
  # spoiled, or a search's higher steps spoiled, and its answer low.
  if [ "$at" -lt 3 ]; then
    busy_misses=$((busy_misses + 1))
    fail "at the answer, $rate/s, $at of $at_runs plain runs held: $at_said"
  fi
  # An answer that names the tool claims no more of the server than what
  # it held: a higher rate may hold too.
  if [ "$held" -ge 3 ] && [ "$kind" != tool ]; then
    busy_misses=$((busy_misses + 1))
    fail "at 1.5 times the answer, $higher/s, every plain run held: the answer was low: $said"
  fi
}

# A case is run again, three times in all, only where what failed was
# what a busy machine makes of seconds' runs at the edge (the plain runs
# at the answer, or the answer against those at one and a half times it);
# any other failure is reported at once, and a fault that moves the answer
# fails all three.
run_case() {
  for try in 1 2 3; do
    failures=0 busy_misses=0
    "$@"
    [ "$failures" -eq 0 ] && return 0
    [ "$failures" -eq "$busy_misses" ] || return 1
    [ "$try" -lt 3 ] && echo "$case: once more: $busy_misses plain-run check(s) missed"
  done
  return 1
}

case_echo_server() {
  # Its 63 clients are found by the search: no --connections.
  search 9001 'p99<=1ms' --resolution 10 --seconds 1 --warmup 0.3
  [ "$(field connection_limit <<<"$answer")" = 63 ] ||
    fail "the connection limit was not read as 63: $answer"
  # The step turned away in its warm-up measured nothing, and says so.
  grep -q '"achieved": null, "p50_us": null, .*"verdict": "connection_limit"' "$work/search" ||
    fail "no step turned away says it measured nothing: $(grep connection_limit "$work/search")"
  check 9001 p99_us 1000 0.1
}
# Through a proxy the tool (one process) is the limit before the proxy is:
# each step in two processes, as the plain runs.
case_proxy() {
  search 7000 'p99<=5ms' --resolution 10 --seconds 1 --warmup 0.3 --processes 2
  check 7000 p99_us 5000 0.1 --processes 2
}
case_xinetd() {
  # Echoes of 4 KiB, written 1 KiB at a time: those that wait for the
  # client's delayed acknowledgement (40 ms) are few at a rate whose
  # connections idle between messages, but enough to break a p99 of
  # 20 ms; the steps that broke so, and the answer, say why.
  search 7 'p99<=20ms' --size 4096 --start 10 --resolution 20 --seconds 1 --warmup 0.3
  [ "$(field waits_for_delayed_ack <<<"$answer")" = True ] ||
    fail "the answer does not name Nagle's algorithm: $answer"
  grep -q '"waits_for_delayed_ack": true, "delayed_ack_share": [0-9.]*, "verdict": "objective_broken"' "$work/search" ||
    fail "no step that broke names Nagle's algorithm: $(cat "$work/search")"
  # Its capacity where each echo goes out whole.
  search 7 'p99<=5ms' --resolution 10 --seconds 1 --warmup 0.3
  check 7 p99_us 5000 0.1
}
case_haproxy_maxconn() {
  # At its maxconn of 40, HAProxy leaves the connections past them in its
  # queue: no echo comes back on them for the time-out. In two processes
  # the limit is read from the one turned away first, the other taken to
  # have kept as many: about 40, a connection short in a process at most.
  search 7000 'p99<=5ms' --resolution 10 --seconds 1 --warmup 0.3 --timeout 1 \
    --processes 2
  case $(field connection_limit <<<"$answer") in
  38 | 39 | 40) ;;
  *) fail "the connection limit was not read as about 40: $answer" ;;
  esac
  grep -Eq '"verdict": "connection_limit", "broke": "the server does not accept connections past about (38|39|40) \([0-9]+ in the process turned away first, of 2\) ' "$work/search" ||
    fail "no step says the server does not accept connections past about 40: $(cat "$work/search")"
  check 7000 p99_us 5000 0.1 --processes 2
}
case_socat() {
  search 9003 'p99<=2ms' --resolution 10 --seconds 1 --warmup 0.3
  check 9003 p99_us 2000 0.1
}
case_hold() {
  search 9004 'p99<=20ms' --seconds 1 --warmup 0.3
  check 9004 p99_us 20000 0.02
}
case_knee() {
  # The knee server reads the rate over its last 500 ms: a warm-up longer
  # than that.
  search 9005 'p99<=10ms' --seconds 1 --warmup 0.6
  check 9005 p99_us 10000 0.02
}

case $case in
echo_server) echo_server; run_case case_echo_server ;;
haproxy | nginx) echo_server; epoll_fixture 9002; proxy "$case"; run_case case_proxy ;;
haproxy_maxconn) echo_server; epoll_fixture 9002; proxy haproxy 40; run_case case_haproxy_maxconn ;;
xinetd) xinetd_echo; run_case case_xinetd ;;
socat) socat_echo; run_case case_socat ;;
hold) faulty_server 9004 hold 5; run_case case_hold ;;
knee) faulty_server 9005 knee 1000 30; run_case case_knee ;;
*) echo "no such case: $case" >&2; exit 2 ;;
esac
status=$?
[ "$status" -eq 0 ] || { echo "--- the search:"; cat "$work/search" "$work/search_err"; } >&2
[ "$status" -eq 0 ] && echo "$case: passed"
exit "$status"
