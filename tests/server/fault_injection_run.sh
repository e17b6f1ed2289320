#!/bin/bash
# The server under failing system calls: libfiu's POSIX preload makes its
# recv, send, accept and console write fail at random while chaos clients
# check every byte that comes back (messages of 1 byte to 64 KiB). In turn:
#   1. recv, send and accept fail: a failure may end the one client it
#      hit, with its console line; no byte on any connection is wrong and
#      no echo stalls;
#   2. the console's writes come back short: every line still arrives whole;
#   3. the console's writes fail: lines are lost, no client is;
#   4. every fault off: a new client is served.
# After each run of clients the server uses no processor time and holds
# the descriptors it held when idle at the start.
# Usage: fault_injection_run.sh ECHO_SERVER CHAOS_CLIENT [SECONDS]
set -u
. "$(dirname "$0")/../support/wait_for_banner.sh"
server=$1 chaos=$2 seconds=${3:-4}
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL $pid 2>/dev/null && { wait $pid; } 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "fault_injection: $*" >&2; exit 1; }

NET="posix/io/net/recv posix/io/net/send posix/io/net/accept"
# Each fault point with its probability: a few hundred failures a run.
enable_net=(-c "enable_random name=posix/io/net/recv,probability=0.01"
  -c "enable_random name=posix/io/net/send,probability=0.01"
  -c "enable_random name=posix/io/net/accept,probability=0.2")

# The control channel's named pipes go in the scratch folder.
export TMPDIR=$dir
fiu-run -x -f "$dir/fiu" "${enable_net[@]}" "$server" >"$dir/console" &
pid=$!
wait_for_banner "$dir/console" $pid 60 ||
  fail "the server did not start under fiu-run"
idle_descriptors=$(ls /proc/$pid/fd | wc -l)

control() {
  for command in "$@"; do
    timeout 60 fiu-ctrl -f "$dir/fiu" -c "$command" $pid >/dev/null ||
      fail "fiu-ctrl '$command' did not answer"
  done
}

lines() { grep -c "$1" "$dir/console"; }

# The server's processor time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' /proc/$pid/stat; }

# Once the clients are gone: alive, at rest, and holding no descriptor of
# theirs.
check_idle() {
  kill -0 $pid 2>/dev/null || fail "the server died ($1)"
  local before after tries=0
  before=$(cpu_ticks)
  sleep 1
  after=$(cpu_ticks)
  [ $((after - before)) -le 5 ] ||
    fail "the server spins with no client ($1): $((after - before)) ticks in 1 s"
  until [ "$(ls /proc/$pid/fd | wc -l)" -eq "$idle_descriptors" ]; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || fail "descriptors not back to idle ($1): $(ls -l /proc/$pid/fd)"
    sleep 0.1
  done
}

run_clients() { # NAME CHAOS-OPTIONS...
  local name=$1
  shift
  echo "== $name"
  "$chaos" --seconds "$seconds" --clients 20 "$@" ||
    fail "$name: the clients found a fault"
  check_idle "$name"
}

# 1. Failing socket calls.
accepts_before=$(lines 'COMUNICACION ESTABLECIDA')
run_clients "recv, send and accept fail" --failing-calls 1 --console "$dir/console"
echo "failed calls shown: recv $(lines 'ERROR AL LLAMAR AL RECV::'), send" \
  "$(lines 'ERROR AL LLAMAR AL SEND:'), accept $(lines 'Error al llamar a ACCEPT:');" \
  "connections accepted $(($(lines 'COMUNICACION ESTABLECIDA') - accepts_before))"
[ "$(lines 'ERROR AL LLAMAR AL RECV::')" -gt 0 ] && [ "$(lines 'ERROR AL LLAMAR AL SEND:')" -gt 0 ] &&
  [ "$(lines 'Error al llamar a ACCEPT:')" -gt 0 ] || fail "a fault point never struck"
for point in $NET; do control "disable name=$point"; done

# 2. Short console writes: the rest of each message follows.
control "enable_random name=posix/io/rw/write/reduce,probability=0.5"
lines_before=$(wc -l <"$dir/console")
run_clients "console writes come back short"
control "disable name=posix/io/rw/write/reduce"
# Every message ends with a line end, so each begins a line: one that
# begins part-way through a line followed a message cut short.
tail -n +$((lines_before + 1)) "$dir/console" >"$dir/short_writes"
data_lines=$(grep -ac '^LO QUE MANDA EL CLIENTE DEL SOCKET [0-9]* ES:   ' "$dir/short_writes")
joined=$(grep -ac '.\(LO QUE MANDA EL CLIENTE\|COMUNICACION ESTABLECIDA\)' "$dir/short_writes")
echo "data lines: $data_lines, messages cut short: $joined"
[ "$data_lines" -gt 0 ] || fail "no data line reached the console"
[ "$joined" -eq 0 ] || fail "a message was cut short and the next one joined it"

# 3. Failing console writes: lost lines, every client served.
control "enable_random name=posix/io/rw/write,probability=0.3"
lines_before=$(wc -l <"$dir/console")
run_clients "console writes fail"
control "disable name=posix/io/rw/write"
echo "console lines that still arrived: $(($(wc -l <"$dir/console") - lines_before))"

# 4. No fault: a new client is served.
run_clients "no fault" --clients 3
echo "fault_injection: the server survived every fault"
