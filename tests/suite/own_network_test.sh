#!/bin/bash
# own_network.sh and shared_network.sh, in a network namespace made for
# this test (its "host"), where a listener already holds port 9001 as an
# installed server would: a wrapped command gets a network of its own with
# only its loopback, up, and port 9001 free; one that joins a shared
# network is in the holder's; a holder gone or never started is refused;
# where no namespace can be made (unshare refused, by a stand-in on PATH)
# the command runs on the host's loopback, says so, and holds the lock;
# `stop` ends the holder.
# Usage: own_network_test.sh TESTS_DIR
set -u
tests=$(cd "$1" && pwd)
if [ "${OWN_NETWORK_TEST_HOST:-}" != yes ]; then
  # The test's host: a namespace of its own, so that its port 9001 is ours.
  if unshare --net true 2>/dev/null; then how=--net
  elif unshare --map-root-user --net true 2>/dev/null; then how='--map-root-user --net'
  else echo "own_network_test: no network namespace can be made here: skipped"; exit 77
  fi
  # shellcheck disable=SC2086
  OWN_NETWORK_TEST_HOST=yes exec unshare $how "$0" "$tests"
fi
PATH=$PATH:/usr/sbin
ip link set lo up
work=$(mktemp -d)
listener= holder_file=$work/holder
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  "$tests/shared_network.sh" stop "$holder_file" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The host's port 9001, taken.
python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9001)); s.listen(); time.sleep(120)' &
listener=$!
for _ in $(seq 600); do
  ss -Hltn 'sport = :9001' | grep -q . && break
  sleep 0.05
done
ss -Hltn 'sport = :9001' | grep -q . || { fail "the host's listener did not start"; exit 1; }
host_net=$(readlink /proc/self/ns/net)

# What a wrapped command sees: its network, its interfaces and their state,
# and whether it can take port 9001.
cat >"$work/look.sh" <<'EOF'
PATH=$PATH:/usr/sbin
echo "net=$(readlink /proc/self/ns/net)"
echo "links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')"
ip -o link show lo | grep -q 'state UNKNOWN\|LOWER_UP' && echo lo=up || echo lo=down
python3 -c '
import socket
s = socket.socket()
try:
    s.bind(("127.0.0.1", 9001)); s.listen(); print("port=free")
except OSError as e:
    print("port=taken")'
EOF

step() { echo "== $*"; }

step "a network of its own"
seen=$("$tests/own_network.sh" sh "$work/look.sh" 2>"$work/err")
echo "$seen"
echo "$seen" | grep -qxF "net=$host_net" && fail "the command ran in the host's network"
echo "$seen" | grep -qx 'links=lo ' || fail "more than a loopback: $seen"
echo "$seen" | grep -qx lo=up || fail "the loopback is down"
echo "$seen" | grep -qx port=free || fail "port 9001 is not the command's"
[ -s "$work/err" ] && fail "it said: $(cat "$work/err")"
"$tests/own_network.sh" sh -c 'exit 7'
[ $? = 7 ] || fail "the command's exit status is not passed on"

step "a shared network, joined"
"$tests/shared_network.sh" start "$holder_file" || fail "shared_network.sh start"
holder=$(cat "$holder_file")
holder_net=$(readlink "/proc/$holder/ns/net")
[ "$holder_net" != "$host_net" ] || fail "the holder is in the host's network"
for run in 1 2; do
  seen=$(ECHO_NETWORK_HOLDER=$holder_file "$tests/own_network.sh" sh "$work/look.sh")
  echo "$seen" | grep -qxF "net=$holder_net" || fail "run $run is not in the holder's network: $seen"
  echo "$seen" | grep -qx lo=up || fail "run $run: the shared loopback is down"
  echo "$seen" | grep -qx port=free || fail "run $run: port 9001 is not the shared network's"
done
# A start after a run that never stopped its holder (interrupted) ends it.
"$tests/shared_network.sh" start "$holder_file" || fail "a second start"
for _ in $(seq 300); do [ -e "/proc/$holder" ] || break; sleep 0.1; done
[ -e "/proc/$holder" ] && fail "a second start left the first holder $holder running"
holder=$(cat "$holder_file")
"$tests/shared_network.sh" stop "$holder_file"
for _ in $(seq 300); do [ -e "/proc/$holder" ] || break; sleep 0.1; done
[ -e "/proc/$holder" ] && fail "stop left the holder $holder running"
[ -e "$holder_file" ] && fail "stop left $holder_file"

step "a shared network that is not there"
for holder_case in missing gone; do
  case $holder_case in
    missing) rm -f "$holder_file" ;;
    gone) echo "$holder" >"$holder_file" ;; # the process just ended
  esac
  ECHO_NETWORK_HOLDER=$holder_file "$tests/own_network.sh" sh -c 'echo ran' >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" = 125 ] || fail "$holder_case holder: status $status, not 125"
  [ -s "$work/out" ] && fail "$holder_case holder: the command ran"
  grep -q 'own_network.sh: ' "$work/err" || fail "$holder_case holder: not said"
done

step "no namespace allowed: the host's loopback, one at a time"
mkdir "$work/bin"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$work/bin/unshare"
chmod +x "$work/bin/unshare"
export TMPDIR=$work
lock=$work/echo_server_tests_port_9001.$(id -u).lock
seen=$(PATH=$work/bin:$PATH "$tests/own_network.sh" sh -c \
  'sh "$0"; flock -n "$1" true && echo lock=free || echo lock=held' \
  "$work/look.sh" "$lock" 2>"$work/err")
echo "$seen"
echo "$seen" | grep -qxF "net=$host_net" || fail "not on the host's network: $seen"
echo "$seen" | grep -qx port=taken || fail "the host's port 9001 was not the one reached"
echo "$seen" | grep -qx lock=held || fail "the command ran without holding the lock"
grep -q "no network namespace can be made here" "$work/err" || fail "the fallback was not said: $(cat "$work/err")"
seen=$(PATH=$work/bin:$PATH "$tests/shared_network.sh" start "$holder_file" 2>"$work/err")
[ "$(cat "$holder_file")" = host ] || fail "shared_network.sh wrote '$(cat "$holder_file")', not host"
grep -q "no network namespace can be made here" "$work/err" || fail "shared_network.sh did not say so"
seen=$(ECHO_NETWORK_HOLDER=$holder_file PATH=$work/bin:$PATH "$tests/own_network.sh" sh "$work/look.sh" 2>/dev/null)
echo "$seen" | grep -qxF "net=$host_net" || fail "a shared network of 'host' is not the host's: $seen"

[ "$failures" -eq 0 ] && echo "own_network_test: passed"
[ "$failures" -eq 0 ]
