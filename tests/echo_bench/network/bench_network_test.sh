#!/bin/bash
# echo_bench against real faults of the network: SYNs dropped by a
# firewall rule, one SYN lost late in a ramp longer than the connect
# time-out, a listen queue full and never served, the shipped echo_server's
# short queue against its 63 clients, a route that cannot be taken and a
# network with none, a reset mid-run; IPv6; a name with an IPv4 and an IPv6
# address; ten thousand connections; the ramp's pace, with SYNs lost too;
# the descriptor limit;
# a server whose echoes wait for the delayed acknowledgement.
# Each case runs in network, mount and PID namespaces of its own: its
# loopback, its firewall rules and its /etc/hosts are its own, and every
# process it started ends with it.
# Usage: bench_network_test.sh ECHO_BENCH FIXTURE CASE
set -u
if [ "${BENCH_NETWORK_INSIDE:-}" != 1 ]; then
  # A /proc of the namespace's own: a program that reads its own there
  # (the sanitizers' leak check does) finds itself.
  # Not root: the same namespaces inside a user namespace of our own.
  as_root=
  unshare --net --mount --pid --fork true 2>/dev/null || as_root=--map-root-user
  exec env BENCH_NETWORK_INSIDE=1 unshare $as_root --net --mount --pid --fork \
    --kill-child --mount-proc "$0" "$@"
fi
bench=$(readlink -f "$1")
fixture=$(readlink -f "$2")
case=$3
ip link set lo up
work=$(mktemp -d)
fixture_pid=
cleanup() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=7000
failures=0
fail() { echo "FAIL ($case): $*" >&2; failures=$((failures + 1)); }

# The fixture on the addresses given, once it says it listens.
serve() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null && wait "$fixture_pid" 2>/dev/null
  "$fixture" "$@" >"$work/fixture" 2>&1 &
  fixture_pid=$!
  for _ in $(seq 600); do
    grep -q listening "$work/fixture" && return 0
    sleep 0.05
  done
  fail "the fixture did not start: $(cat "$work/fixture")"
  exit 1
}

# echo_bench with the words given: its status, its output and error, and
# how long it took in seconds.
run() {
  local start end
  start=$(date +%s.%N)
  timeout 120 "$bench" --port "$port" "$@" >"$work/out" 2>"$work/err"
  status=$?
  end=$(date +%s.%N)
  elapsed=$(calc "$end - $start")
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "status $status, not $1 (${*:2}): $err"
}
expect_err() {
  case "$err" in *"$1"*) ;; *) fail "no '$1' in: $err" ;; esac
}
expect_out() {
  case "$out" in *"$1"*) ;; *) fail "no '$1' in: $out" ;; esac
}
# A figure of the --json report, r: an expression of Python's.
figure() { python3 -c 'import json,sys; print(eval(sys.argv[1], {"r": json.load(sys.stdin)}))' "$1" <<<"$out"; }
calc() { awk "BEGIN { print ($1) }"; }
at_most() { [ "$(calc "$1 <= $2")" = 1 ] || fail "$3: $1 s, above $2 s"; }
at_least() { [ "$(calc "$1 >= $2")" = 1 ] || fail "$3: $1 s, below $2 s"; }

# What a run that ends at once costs here and now, refused: the bound on a
# run that must end at its time-out is that time-out and twice the larger
# of this on either side of it (a busy machine slows every run alike), and
# a second.
control() {
  run --port 1 --timeout 2
  expect_status 2 "refused"
  expect_err "connection 1 to 127.0.0.1:1: cannot connect: refused after"
  expect_err "(reset: nothing listens there)"
  control_s=$elapsed
}

# A run that must end at its connect time-out T with the verdict given.
ends_at_time_out() {
  local t=$1 says=$2 before took
  shift 2
  control
  before=$control_s
  run "$@"
  took=$elapsed
  expect_status 2 "$*"
  expect_err "$says"
  expect_err "cannot connect: no answer within $t s (the SYN was not answered"
  control
  control_s=$(calc "($before > $control_s ? $before : $control_s)")
  at_least "$took" "$t" "waited less than the time-out"
  at_most "$took" "$(calc "$t + 2 * $control_s + 1")" "$*"
  echo "$*: $took s (control $control_s s)"
}

hosts_file() {
  printf '%s\n' "$@" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts || { fail "no hosts file of its own"; exit 1; }
}

case "$case" in
dropped_syns)
  serve "$port" 127.0.0.1
  iptables -A INPUT -p tcp --dport "$port" --syn -j DROP || { fail "no firewall rule"; exit 1; }
  ends_at_time_out 2 "connection 1 to 127.0.0.1:$port:" --timeout 2 --seconds 1
  # Its own time-out, shorter than the echo's.
  ends_at_time_out 1 "connection 1 to 127.0.0.1:$port:" --timeout 5 --connect-timeout 1
  # In connect mode the first connect is the test that the server is there.
  ends_at_time_out 1 "connection 1 to 127.0.0.1:$port:" --mode connect --timeout 1
  ;;
full_queue)
  # A queue of one holds two connections made; the third is never answered.
  serve --never-accept --backlog 1 "$port" 127.0.0.1
  ends_at_time_out 2 "connection 3 to 127.0.0.1:$port:" --connections 4 --timeout 2
  ;;
unreachable)
  # A host the route says cannot be reached, and a network with no route
  # at all (this namespace has its loopback alone): no packet leaves.
  ip route add unreachable 127.0.0.99/32 table local || { fail "no route"; exit 1; }
  for host in 127.0.0.99 192.0.2.1; do
    run --host "$host"
    expect_status 2 "$host"
    expect_err "connection 1 to $host:$port: cannot connect: unreachable after"
    expect_err "(no route to the host or its network): "
  done
  ;;
reset_mid_run)
  serve --reset-at 5000 "$port" 127.0.0.1
  run --connections 2 --size 1000 --seconds 2 --warmup 0
  expect_status 1
  expect_err "to 127.0.0.1:$port: the server reset a connection"
  ;;
ipv6)
  serve "$port" ::1
  for host in ::1 0:0:0:0:0:0:0:1; do
    run --host "$host" --connections 3 --seconds 1 --warmup 0 --json
    expect_status 0
    [ "$(figure 'r["addresses"][0]["address"]')" = "[::1]:$port" ] || fail "not ::1: $out"
    [ "$(figure 'r["addresses"][0]["connections"]')" = 3 ] || fail "not 3 connections: $out"
    [ "$(figure 'r["addresses_used"]')" = 1 ] || fail "not one address: $out"
  done
  run --host ::1 --seconds 1 --warmup 0
  expect_status 0
  expect_out "set-up: "
  expect_out " s, 1 connection to 1 address"
  ;;
both_families)
  hosts_file "127.0.0.1 localhost" "127.0.0.1 echo-both" "::1 echo-both"
  serve "$port" 127.0.0.1 ::1
  for mode in pingpong stream connect; do
    run --host echo-both --mode "$mode" --connections 4 --seconds 1 --warmup 0 --json
    expect_status 0 "$mode"
    [ "$(figure 'r["addresses_used"]')" = 2 ] || fail "$mode: not two addresses: $out"
    for i in 0 1; do
      [ "$(figure "r[\"addresses\"][$i][\"connections\"] > 0 and r[\"addresses\"][$i][\"messages\"] > 0")" = True ] ||
        fail "$mode: address $i served nothing: $out"
    done
    [ "$(figure '{a["address"] for a in r["addresses"]} == {"127.0.0.1:'"$port"'", "[::1]:'"$port"'"}')" = True ] ||
      fail "$mode: not both addresses: $out"
  done
  # Connect mode counts the connections of the measured time, not the
  # warm-up's: as many as messages, give or take those in flight at either
  # end (one made in the warm-up whose echo arrived in the measured time
  # counts there as a message, not a connection).
  run --host echo-both --mode connect --connections 4 --seconds 1 --warmup 0.5 --json
  expect_status 0 "connect mode with a warm-up"
  [ "$(figure 'all(-4 <= a["connections"] - a["messages"] <= 4 for a in r["addresses"])')" = True ] ||
    fail "connect mode: connections not of the measured time: $out"
  # Nor the set-up's places at any address: at 20 a second over 20
  # connections, next to none is in flight at the end, where the set-up
  # holds 10 places at each address.
  run --host echo-both --mode connect --connections 20 --rate 20 --seconds 1 --warmup 0 --json
  expect_status 0 "connect mode at a rate"
  [ "$(figure 'all(-4 <= a["connections"] - a["messages"] <= 4 for a in r["addresses"])')" = True ] ||
    fail "connect mode at a rate: connections not of the measured time: $out"
  # The report's own figures are rounded: within a thousandth.
  [ "$(figure 'abs(sum(a["messages"] for a in r["addresses"]) - r["messages_per_s"] * r["seconds"]) <= r["messages_per_s"] * r["seconds"] / 1000 + 1')" = True ] ||
    fail "the addresses' messages do not add up: $out"
  run --host echo-both --connections 4 --seconds 1 --warmup 0
  expect_status 0
  expect_out "4 connections to 2 addresses"
  expect_out "  127.0.0.1:$port: 2 connections, "
  expect_out "  [::1]:$port: 2 connections, "
  # Connect mode's set-up is its trial connection; the line counts the
  # connections it keeps open at a time.
  run --host echo-both --mode connect --connections 4 --seconds 0.5 --warmup 0
  expect_status 0 "connect mode's set-up line"
  expect_out " s (one trial connection), 4 connections to 2 addresses"
  # The same two by a list of addresses, and each once however often it
  # is given.
  for hosts in 127.0.0.1,::1 echo-both,::1,127.0.0.1,0:0::1; do
    run --host "$hosts" --connections 4 --seconds 1 --warmup 0
    expect_status 0 "$hosts"
    expect_out "4 connections to 2 addresses"
  done
  # Nothing measured at either of two addresses, every byte back after the
  # measured time: each address's error is its own, and they add up to the
  # run's. The server's echoes are held by a firewall rule until the
  # measured time is surely over; its resends bring them after it.
  serve "$port" 127.0.0.1 127.0.0.2
  hold=(OUTPUT -p tcp --sport "$port" ! --tcp-flags SYN SYN -j DROP)
  iptables -A "${hold[@]}" || { fail "no firewall rule"; exit 1; }
  timeout 120 "$bench" --port "$port" --host 127.0.0.1,127.0.0.2 \
    --connections 2 --seconds 0.1 --warmup 0 --timeout 30 --json \
    >"$work/out" 2>"$work/err" &
  bench_pid=$!
  held=0
  for _ in $(seq 600); do
    held=$(iptables -L OUTPUT -v -n -x | awk '/DROP/ {print $1}')
    [ "${held:-0}" -gt 0 ] && break
    sleep 0.05
  done
  [ "${held:-0}" -gt 0 ] || fail "no echo was held"
  # The measured time began before the first echo was held.
  sleep 0.5
  iptables -D "${hold[@]}"
  wait "$bench_pid"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  expect_status 1 "nothing measured at two addresses"
  for address in 127.0.0.1 127.0.0.2; do
    expect_err "echo_bench: to $address:$port: no message completed in the measured time"
  done
  [ "$(figure 'r["errors"] == 2 and [a["errors"] for a in r["addresses"]] == [1, 1]')" = True ] ||
    fail "the addresses' errors are not one each, adding up to the run's: $out"
  ;;
one_family_missing)
  hosts_file "127.0.0.1 localhost" "127.0.0.1 echo-both" "::1 echo-both"
  for listening in 127.0.0.1 ::1; do
    serve "$port" "$listening"
    missing="127.0.0.1:$port"
    [ "$listening" = 127.0.0.1 ] && missing="[::1]:$port"
    run --host echo-both --connections 2
    expect_status 2 "$listening only"
    expect_err "to $missing: cannot connect: refused after"
  done
  ;;
ten_thousand)
  ulimit -n "$(ulimit -Hn)"
  serve "$port" 127.0.0.1
  # At least a message for each connection in the measured time, unless
  # the machine starved the tool and it says its figures are its own (every
  # byte of every connection still came back: errors 0, status 0). A
  # machine that held the server and the tool up so that a round trip took
  # over a second runs once more, for twice as long.
  for seconds in 2 4; do
    run --connections 10000 --seconds "$seconds" --warmup 0.5 --timeout 30 --json
    expect_status 0
    [ "$(figure 'r["errors"]')" = 0 ] || fail "errors: $out"
    [ "$(figure 'r["addresses"][0]["connections"]')" = 10000 ] || fail "not 10000: $out"
    [ "$(figure 'r["addresses"][0]["messages"] >= 10000 or r["tool_limited"]')" = True ] && break
    if [ "$seconds" = 4 ]; then
      fail "too few messages: $out"
    else
      echo "fewer messages than connections in $seconds s (p50 $(figure 'r["p50_us"]') us); once more, for twice as long"
    fi
  done
  echo "10000 connections: set-up $(figure 'r["set_up_s"]') s, $(figure 'r["messages_per_s"]') messages/s"
  ;;
descriptor_limit)
  serve "$port" 127.0.0.1
  (ulimit -n 1000 && exec "$bench" --port "$port" --connections 2000) >"$work/out" 2>"$work/err"
  status=$?
  err=$(cat "$work/err")
  expect_status 2
  [ "$err" = "echo_bench: --connections 2000: this process may open room for 984 connections at most (its hard limit of open files, ulimit -Hn); raise that limit, or run several processes" ] ||
    fail "not the one line: $err"
  # Below the hard limit and above the soft one: raised, and served.
  (ulimit -Sn 100 && ulimit -Hn 1000 && exec "$bench" --port "$port" --connections 900 --seconds 0.5 --warmup 0) >"$work/out" 2>"$work/err"
  status=$?
  err=$(cat "$work/err")
  expect_status 0 "900 under a soft limit of 100"
  ;;
lost_syn_in_ramp)
  # A ramp twice as long as the connect time-out, one of its late SYNs
  # lost: the kernel sends it again a second later, within that
  # connect's own time-out, however long the run has been connecting.
  serve "$port" 127.0.0.1
  iptables -A INPUT -p tcp --dport "$port" --syn -m statistic --mode nth \
    --every 1000000 --packet 35 -j DROP || { fail "no firewall rule"; exit 1; }
  run --connections 40 --connect-rate 10 --connect-timeout 2 --seconds 0.5 \
    --warmup 0 --json
  expect_status 0 "a lost SYN within its connect's time-out"
  dropped=$(iptables -L INPUT -v -n -x | awk '/statistic/ {print $1}')
  [ "$dropped" = 1 ] || fail "$dropped SYNs dropped, not one"
  # Its connect waited for the SYN sent again.
  set_up=$(figure 'r["set_up_s"]')
  at_least "$set_up" 4.3 "the set-up did not wait for the SYN sent again"
  echo "40 connections at 10/s, one SYN lost: set-up $set_up s"
  ;;
server_queue)
  # The shipped echo_server (here in place of the fixture), its listen
  # queue of 5, and its 63 clients, the server held still for a moment as
  # the connections are opened (a busy machine's scheduler does that):
  # each SYN past the queue is lost and sent again a second later. A
  # burst of 63 connects is the control, that the count sees them;
  # echo_bench's few connects in flight must come nowhere near it.
  port=9001
  start_server() {
    "$fixture" >"$work/fixture" 2>&1 &
    fixture_pid=$!
    for _ in $(seq 100); do
      grep -q 'ESPERANDO EN PTO 9001' "$work/fixture" && break
      sleep 0.05
    done
    grep -q 'ESPERANDO EN PTO 9001' "$work/fixture" || { fail "echo_server did not start"; exit 1; }
  }
  start_server
  sent_again() { awk '/^TcpExt:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "TCPSynRetrans") c = i; n = 1 } else print $c }' /proc/net/netstat; }
  held() {
    kill -STOP "$fixture_pid"
    (sleep 0.3 && kill -CONT "$fixture_pid") &
    held_pid=$!
  }
  before=$(sent_again)
  # The burst's connects all made while the server is held, however slow
  # this machine is today.
  kill -STOP "$fixture_pid"
  python3 - "$port" "$fixture_pid" <<'PY' || fail "the burst of 63 connections was not all made"
import os, selectors, signal, socket, sys, time
selector, pending = selectors.DefaultSelector(), set()
for _ in range(63):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", int(sys.argv[1])))
    selector.register(s, selectors.EVENT_WRITE)
    pending.add(s)
time.sleep(0.3)
os.kill(int(sys.argv[2]), signal.SIGCONT)
deadline = time.monotonic() + 30
while pending and time.monotonic() < deadline:
    for key, _ in selector.select(1):
        selector.unregister(key.fileobj)
        pending.discard(key.fileobj)
        key.fileobj.close()
sys.exit(1 if pending else 0)
PY
  kill -CONT "$fixture_pid"
  burst=$(($(sent_again) - before))
  [ "$burst" -ge 40 ] || fail "a burst of 63 connects made only $burst SYNs sent again"
  # A server of its own for echo_bench: a connection of the burst that the
  # server took after its client had gone may hold one of its 63 places.
  { kill "$fixture_pid" && wait "$fixture_pid"; } 2>/dev/null
  start_server
  before=$(sent_again)
  held
  run --connections 63 --seconds 0.5 --warmup 0 --json
  wait "$held_pid"
  expect_status 0 "63 connections"
  again=$(($(sent_again) - before))
  # Each of its few connects in flight can have its SYN sent again at most
  # once a second (the kernel waits 1 s, then 2, then 4), so over its
  # set-up it sends again no more than those places times its seconds: a
  # server a busy machine keeps slow throughout may cost it that much, a
  # burst loses nearly all its SYNs in the first second.
  set_up=$(figure 'r["set_up_s"]')
  most=$(calc "5 * (int($set_up) + 1)")
  [ "$again" -le "$most" ] && [ "$again" -lt "$burst" ] ||
    fail "$again SYNs sent again for 63 connections in $set_up s (at most $most), a burst's $burst"
  echo "63 connections to echo_server held still: $again SYNs sent again (at most $most; a burst: $burst), set-up $set_up s"
  # Its connects in flight, counted as the SYNs that go unanswered for
  # half a second (the kernel sends none again before a second): no more
  # than echo_server's queue of 5 holds, or a server that takes them
  # slower than they come loses some.
  iptables -A INPUT -p tcp --dport "$port" --syn -j DROP || { fail "no firewall rule"; exit 1; }
  run --connections 63 --connect-timeout 0.5 --seconds 0.5 --warmup 0
  expect_status 2 "every SYN dropped"
  expect_err "cannot connect: no answer within 0.5 s"
  in_flight=$(iptables -L INPUT -v -n -x | awk '/DROP/ {print $1}')
  [ "$in_flight" -ge 1 ] && [ "$in_flight" -le 5 ] ||
    fail "$in_flight connects in flight at once, echo_server's queue holds 5"
  echo "connects in flight at once: $in_flight"
  ;;
lossy_ramp)
  # A ramp keeps its pace when SYNs are lost: a connect that waits for
  # its SYN sent again holds up no other. Every tenth SYN dropped (sent
  # again, a tenth of those too): none of the ramp's connections waits
  # more than the kernel's first three SYNs sent again (1, 2 and 4 s).
  serve "$port" 127.0.0.1
  count=400 rate=1000
  run --connections "$count" --seconds 0.5 --warmup 0 --json
  expect_status 0
  burst=$(figure 'r["set_up_s"]')
  iptables -A INPUT -p tcp --dport "$port" --syn -m statistic --mode nth \
    --every 10 --packet 5 -j DROP || { fail "no firewall rule"; exit 1; }
  run --connections "$count" --connect-rate "$rate" --connect-timeout 10 \
    --seconds 0.5 --warmup 0 --json
  expect_status 0 "a tenth of the SYNs lost"
  dropped=$(iptables -L INPUT -v -n -x | awk '/statistic/ {print $1}')
  [ "$dropped" -ge $((count / 10)) ] || fail "only $dropped SYNs dropped"
  ramp=$(figure 'r["set_up_s"]')
  ideal=$(calc "($count - 1) / $rate")
  at_most "$ramp" "$(calc "$ideal + 1 + 2 + 4 + 2 * $burst + 0.5")" "the ramp fell behind its rate"
  echo "ramp of $count at $rate/s, $dropped SYNs lost: $ramp s (ideal $ideal s, as fast as made $burst s)"
  ;;
ramp)
  serve "$port" 127.0.0.1
  count=300 rate=200
  run --connections "$count" --seconds 0.5 --warmup 0 --json
  expect_status 0
  burst=$(figure 'r["set_up_s"]')
  run --connections "$count" --connect-rate "$rate" --seconds 0.5 --warmup 0 --json
  expect_status 0
  ramp=$(figure 'r["set_up_s"]')
  # The last connection is due (count - 1) / rate after the first: never
  # before, and after it no later than the connections alone took.
  ideal=$(calc "($count - 1) / $rate")
  at_least "$ramp" "$ideal" "the ramp ran ahead of its rate"
  at_most "$ramp" "$(calc "$ideal + 2 * $burst + 0.1")" "the ramp fell behind its rate"
  echo "ramp of $count at $rate/s: $ramp s (ideal $ideal s, as fast as made $burst s)"
  run --connections 20 --connect-rate 100 --seconds 0.5 --warmup 0
  expect_status 0
  expect_out "20 connections to 1 address, asked 100 a second"
  ;;
delayed_ack)
  # A server that writes its echo 1 KiB at a time: without TCP_NODELAY
  # each message of 4 KiB waits for this side's delayed acknowledgement,
  # which the report names, once; with it, nothing is said.
  note="the server's echoes wait for the client's delayed acknowledgement: the server does not disable Nagle's algorithm (TCP_NODELAY)"
  # A tool held up so long that its few round trips are its own delays
  # (it says so) cannot tell the server's wait by them.
  for nodelay in "" --nodelay; do
    serve --pieces 1024 $nodelay "$port" 127.0.0.1
    run --size 4096 --seconds 1
    expect_status 0 "pieces $nodelay"
    count=$(grep -cxF "$note" <<<"$out")
    [ "$count" = "$([ -z "$nodelay" ] && echo 1 || echo 0)" ] ||
      grep -q "^these figures are partly echo_bench's own" <<<"$out" ||
      fail "pieces $nodelay: the note $count times: $out"
    run --size 4096 --seconds 1 --json
    expect_status 0 "pieces $nodelay, json"
    [ "$(figure 'r["waits_for_delayed_ack"]')" = "$([ -z "$nodelay" ] && echo True || echo False)" ] ||
      [ "$(figure 'r["tool_limited"]')" = True ] ||
      fail "pieces $nodelay: not the JSON's: $out"
    echo "pieces of 1 KiB $nodelay: $(figure 'r["messages_per_s"]') messages/s, p50 $(figure 'r["p50_us"]') us"
  done
  # A stream has no round trip to tell it by. A tool held up through its
  # whole measured time (beside other work) sends nothing in it, so nothing
  # comes back in it: that runs once more, for twice as long.
  run --mode stream --size 4096 --seconds 0.5 --json
  if [ "$status" -eq 1 ] && grep -q "no byte came back in the measured time" <<<"$err"; then
    echo "stream: nothing came back in the measured time; once more, for twice as long"
    run --mode stream --size 4096 --seconds 1 --json
  fi
  expect_status 0 "stream"
  [ "$(figure 'r["waits_for_delayed_ack"]')" = None ] || fail "stream: not null: $out"
  ;;
*)
  echo "no such case: $case" >&2
  exit 2
  ;;
esac
[ "$failures" -eq 0 ] && echo "$case: passed"
[ "$failures" -eq 0 ]
