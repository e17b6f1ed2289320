#!/bin/bash
# echo_bench in front of real proxies, HAProxy in TCP mode and nginx's
# stream module, each balancing the server (echo_server, port 9001) and a
# second backend (the epoll fixture, port 9002), and with their faults: a
# pass through; one backend down, and both; a time-out shorter than the
# run; the connection limit reached; the proxy stopped mid-run. Each
# verdict is checked word for word against its cause.
# Each case runs in network, mount and PID namespaces of its own: the
# proxy, its configuration (written into the build directory) and every
# process started end with it, passed or failed.
# Usage: proxy_test.sh haproxy|nginx ECHO_BENCH ECHO_SERVER FIXTURE CASE
set -u
if [ "${PROXY_TEST_INSIDE:-}" != 1 ]; then
  as_root=
  unshare --net --mount --pid --fork true 2>/dev/null || as_root=--map-root-user
  exec env PROXY_TEST_INSIDE=1 unshare $as_root --net --mount --pid --fork \
    --kill-child --mount-proc "$0" "$@"
fi
. "$(dirname "$0")/../../support/wait_for_banner.sh"
. "$(dirname "$0")/proxy_configs.sh"
proxy=$1
bench=$(readlink -f "$2")
server=$(readlink -f "$3")
fixture=$(readlink -f "$4")
case=$5
PATH=$PATH:/usr/sbin
ip link set lo up
work=$(mktemp -d "$PWD/proxy_test.$proxy.$case.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    { kill -9 "$pid" && wait "$pid"; } 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
front=7000
failures=0
fail() { echo "FAIL ($proxy $case): $*" >&2; failures=$((failures + 1)); }

# True once something listens on 127.0.0.1:PORT, within 10 s.
listens() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

backends() {
  "$server" >"$work/console" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_banner "$work/console" "$server_pid" 10 ||
    { fail "echo_server did not start: $(cat "$work/console")"; exit 1; }
  "$fixture" 9002 127.0.0.1 >"$work/fixture" 2>&1 &
  fixture_pid=$!
  pids+=("$fixture_pid")
  listens 9002 || { fail "the fixture did not start"; exit 1; }
}

# The proxy in front of both backends, with the settings of the case:
# $1 a time-out of idleness (default 30 s), $2 a connection limit
# (default none).
start_proxy() {
  local idle=${1:-30s} limit=${2:-}
  case $proxy in
  haproxy)
    haproxy_config "$work/haproxy.cfg" "$front" "$idle" 64 "$limit" "" logged
    haproxy -db -f "$work/haproxy.cfg" >"$work/proxy.log" 2>&1 &
    ;;
  nginx)
    nginx_config "$work/nginx.conf" "$work" "$front" "${limit:-1024}" "$idle"
    nginx -p "$work" -c "$work/nginx.conf" -e "$work/proxy.log" &
    ;;
  esac
  proxy_pid=$!
  pids+=("$proxy_pid")
  listens "$front" || { fail "$proxy did not start: $(cat "$work/proxy.log")"; exit 1; }
}

# echo_bench through the proxy with the words given: its status, output
# and error.
run() {
  timeout 60 "$bench" --port "$front" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
expect_status() {
  [ "$status" -eq "$1" ] || fail "status $status, not $1: $out $err"
}
# The verdict, the whole line, one of those given.
expect_verdict() {
  local line
  line=$(grep -m1 '^echo_bench: ' <<<"$err")
  for says in "$@"; do
    [ "$line" = "echo_bench: $says" ] && { echo "$proxy $case: $line"; return 0; }
  done
  fail "the verdict was '$line', not any of: $*"
}
# The connection's number of the verdict: any.
numbered() {
  local n=${err#echo_bench: connection }
  n=${n%% *}
  echo "connection $n to 127.0.0.1:$front: $1"
}

unheard="before any byte came back (a proxy that cannot reach a server, or is at its connection limit, does so)"
closed_unheard="the server closed a connection $unheard"
reset_unheard="the server reset a connection $unheard"
# Where echo_bench can tell who holds the bytes (BENCH_TELLS_WHO_HOLDS=1,
# Linux's TCP_INFO); otherwise the stall is all it says.
never_heard() {
  [ "${BENCH_TELLS_WHO_HOLDS:-1}" = 1 ] || { echo "no byte came back for $1 s: the echo stalled"; return; }
  echo "no byte came back for $1 s: acknowledged by the server's system, nothing came back: the server or a proxy in front of it holds the bytes (a proxy still trying to reach its server, or one at its connection limit that has not accepted the connection; a --timeout longer than the proxy's own connect retries tells which: the first then closes the connection)"
}

case "$case" in
pass)
  backends
  start_proxy
  for mode in pingpong stream connect; do
    run --mode "$mode" --connections 8 --size 5000 --seconds 1 --warmup 0.2
    expect_status 0
    expect_out="$mode 8 x 5000 B: "
    grep -q "^$expect_out.*, errors 0\$" <<<"$out" || fail "$mode: $out"
  done
  # Both backends served.
  grep -q '^COMUNICACION ESTABLECIDA CON CLIENTE' "$work/console" ||
    fail "echo_server served nothing"
  ;;
backend_down)
  # The second backend gone: HAProxy, without health checks, sends every
  # other connection there and closes it after its retries; nginx tries
  # the next server, and every byte comes back.
  backends
  { kill "$fixture_pid" && wait "$fixture_pid"; } 2>/dev/null
  start_proxy
  run --connections 4 --seconds 1 --warmup 0 --timeout 8
  if [ "$proxy" = haproxy ]; then
    expect_status 1
    expect_verdict "$(numbered "$closed_unheard")"
  else
    expect_status 0
  fi
  ;;
backends_down)
  # No server to reach: the proxy closes each connection once it has
  # given up, seconds after the measured time is over for HAProxy, whose
  # retries take 3 s: the run waits for it.
  backends
  { kill "$fixture_pid" "$server_pid" && wait "$fixture_pid" "$server_pid"; } 2>/dev/null
  start_proxy
  run --connections 2 --seconds 0.5 --warmup 0 --timeout 8
  expect_status 1
  expect_verdict "$(numbered "$closed_unheard")" "$(numbered "$reset_unheard")"
  # A --timeout within HAProxy's retries: it has not given up yet, and the
  # words allow for a proxy still trying its backends. nginx gives up on
  # each within its 1 s time-out.
  run --connections 2 --seconds 0.5 --warmup 0 --timeout 2
  expect_status 1
  if [ "$proxy" = haproxy ]; then
    expect_verdict "$(numbered "$(never_heard 2)")"
  else
    expect_verdict "$(numbered "$closed_unheard")" "$(numbered "$reset_unheard")"
  fi
  ;;
idle_timeout)
  # A time-out of idleness shorter than the gaps of the schedule: the
  # proxy closes each connection between two messages.
  backends
  start_proxy 300ms
  run --rate 1 --connections 1 --seconds 3 --warmup 0
  expect_status 1
  expect_verdict "connection 1 to 127.0.0.1:$front: the server closed a connection with no echo due (an idle time-out, a proxy's say)"
  # Its one message back in the 0.3 s before the close is no rate, and
  # the schedule no more kept than not.
  grep -q "^over 0\.[0-9]* s of the 3 s asked: cut short by connection 1 to 127.0.0.1:$front: the server closed a connection with no echo due (an idle time-out, a proxy's say); 1 message back, too few for a rate (10 make one)\$" <<<"$out" ||
    fail "the run cut short does not say so: $out"
  grep -q "^asked 1 message/s: not judged, the run was cut short (see 'over')\$" <<<"$out" ||
    fail "the rate of a run cut short judged: $out"
  ;;
connection_limit)
  # HAProxy at its maxconn leaves the connections past it in its listen
  # queue, made and acknowledged by its system: nothing comes back. Its
  # queue is set long: by default it is as long as maxconn, and on a busy
  # machine the probe of its start and the connections not yet taken from
  # it fill it, so that a SYN goes unanswered.
  # nginx out of connections closes the one it cannot serve.
  backends
  if [ "$proxy" = haproxy ]; then
    start_proxy 30s 2
    run --connections 4 --seconds 1 --warmup 0 --timeout 1
    expect_status 1
    expect_verdict "connection 3 to 127.0.0.1:$front: $(never_heard 1)" \
      "connection 4 to 127.0.0.1:$front: $(never_heard 1)"
  else
    start_proxy 30s 8
    run --connections 8 --seconds 1 --warmup 0 --timeout 1
    expect_status 1
    expect_verdict "$(numbered "$closed_unheard")" "$(numbered "$reset_unheard")"
  fi
  ;;
stopped)
  # The proxy ended mid-run: its connections closed, or reset where bytes
  # were still unread.
  backends
  start_proxy
  timeout 60 "$bench" --port "$front" --connections 4 --seconds 4 --warmup 0 \
    >"$work/out" 2>"$work/err" &
  bench_pid=$!
  pids+=("$bench_pid")
  sleep 1
  kill -TERM "$proxy_pid"
  wait "$bench_pid"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  expect_status 1
  expect_verdict "$(numbered "the server closed a connection")" \
    "$(numbered "the server reset a connection")"
  ;;
*)
  echo "no such case: $case" >&2
  exit 2
  ;;
esac
[ "$failures" -eq 0 ] || { echo "--- $proxy's log:"; cat "$work/proxy.log"; echo "--- echo_bench:"; echo "$out"; echo "$err"; } >&2
[ "$failures" -eq 0 ] && echo "$proxy $case: passed"
[ "$failures" -eq 0 ]
