#!/bin/bash
# The server as the first process of a PID namespace, as in a container:
# the kernel drops the signals that such a process has no handler for, so
# without its own a stop request would be lost and a supervisor would wait
# out its grace period and kill it. SIGTERM and SIGINT must each end it,
# with status 128 + the signal, every console line it printed kept.
# Each server has a network namespace of its own (loopback only), reached
# through nsenter, so that no port of the host is used.
# Usage: pid_namespace_stop_test.sh ECHO_SERVER
set -u
server=$(readlink -f "$1")
work=$(mktemp -d)
runner=
cleanup() {
  # --kill-child: the server dies with the unshare that started it.
  [ -n "$runner" ] && kill -KILL "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL ($signal): $*" >&2; failures=$((failures + 1)); }
# Not root: the same namespaces inside a user namespace of our own, which
# must then be entered too to reach the server's network.
as_root=() enter_user=()
if ! unshare --net --pid --fork true 2>/dev/null; then
  as_root=(--map-root-user) enter_user=(-U --preserve-credentials)
fi

for signal in TERM INT; do
  console=$work/$signal.console
  # Started with both signals at their default action, as from a terminal,
  # whatever this script's own background jobs get.
  env --default-signal=INT,TERM unshare "${as_root[@]}" --net --pid --fork --kill-child \
    sh -c 'ip link set lo up && exec "$0"' "$server" >"$console" 2>&1 &
  runner=$!
  first=
  for _ in $(seq 300); do
    first=$(cat "/proc/$runner/task/$runner/children" 2>/dev/null | tr -d ' ')
    [ -n "$first" ] && grep -q 'MASCARA SELECT' "$console" && break
    sleep 0.1
  done
  grep -q 'MASCARA SELECT' "$console" || { fail "no banner"; cat "$console" >&2; break; }
  [ "$(cat "/proc/$first/comm")" = "$(basename "$server" | cut -c1-15)" ] ||
    { fail "the namespace's first process is $(cat "/proc/$first/comm")"; break; }
  [ "$(awk '/^NSpid/ {print $3}' "/proc/$first/status")" = 1 ] ||
    { fail "the server is not process 1 of its namespace"; break; }

  # One client, served, so that the console holds its lines.
  answer=$(timeout 60 nsenter -t "$first" "${enter_user[@]}" -n bash -c \
    'exec 3<>/dev/tcp/127.0.0.1/9001 && printf "antes\n" >&3 && head -c 6 <&3')
  [ "$answer" = antes ] || fail "the echo was '$answer'"
  for _ in $(seq 300); do
    grep -q 'ES:   antes' "$console" && break
    sleep 0.1
  done

  kill -"$signal" "$first"
  # Without a handler of its own the server never ends; with it, at once.
  for _ in $(seq 300); do
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$runner" 2>/dev/null; then
    fail "still running 30 s after SIG$signal"
    kill -KILL "$runner"
  fi
  wait "$runner"
  status=$?
  runner=
  expected=$((128 + $(kill -l "$signal")))
  [ "$status" -eq "$expected" ] || fail "status $status, not $expected"
  for line in 'SERVIDOR ITERATIVO TCP ESPERANDO EN PTO 9001' 'MASCARA SELECT: 1000' \
    'COMUNICACION ESTABLECIDA CON CLIENTE' 'LO QUE MANDA EL CLIENTE DEL SOCKET [0-9]* ES:   antes'; do
    grep -q "^$line" "$console" || fail "line lost: $line"
  done
  [ "$failures" -eq 0 ] && echo "SIG$signal: ended with status $status, console kept"
done
[ "$failures" -eq 0 ]
