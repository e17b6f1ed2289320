#!/bin/sh
# Runs a test's command (the arguments) in a network of its own: a network
# namespace with nothing but its loopback, up. Port 9001 is then the test's:
# a server already on the host's port (the installed service, a container
# publishing it, another checkout's run) neither fails the test nor is
# reached by it, and tests, or whole suites, can run at once.
#
# As root the namespace is made with `unshare --net`; otherwise inside a
# user namespace of its own, which Debian allows. Where neither can be made
# the test says so and runs on the host's loopback as before, one such test
# at a time (a lock file shared by every suite of this machine's user).
#
# With ECHO_NETWORK_HOLDER naming a file, the command joins the network of
# the process whose number the file holds (shared_network.sh started it):
# the Windows programs' sockets are made by Wine's server, in the network
# it started in, so every run of a Wine prefix must share one.
# Usage: own_network.sh COMMAND [ARGUMENT...]
set -u
# ip is in /usr/sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin
up_and_run='ip link set lo up && exec "$0" "$@"'

# The command learns which it got: own, shared or host.
if [ -n "${ECHO_NETWORK_HOLDER:-}" ]; then
  holder=$(cat "$ECHO_NETWORK_HOLDER" 2>/dev/null) || holder=
  case $holder in
    host) ;; # shared_network.sh could make none: on the host, as below.
    [0-9]*)
      [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] ||
        { echo "own_network.sh: the shared network's process $holder is gone" >&2; exit 125; }
      export ECHO_TEST_NETWORK=shared
      if [ "$(id -u)" = 0 ]; then
        exec nsenter --net="/proc/$holder/ns/net" -- "$@"
      fi
      exec nsenter -t "$holder" --user --net --preserve-credentials -- "$@"
      ;;
    *)
      echo "own_network.sh: no shared network in '$ECHO_NETWORK_HOLDER'" >&2
      exit 125
      ;;
  esac
elif unshare --net true 2>/dev/null; then
  export ECHO_TEST_NETWORK=own
  exec unshare --net sh -c "$up_and_run" "$@"
elif unshare --map-root-user --net true 2>/dev/null; then
  export ECHO_TEST_NETWORK=own
  exec unshare --map-root-user --net sh -c "$up_and_run" "$@"
fi

lock=${TMPDIR:-/tmp}/echo_server_tests_port_9001.$(id -u).lock
echo "own_network.sh: no network namespace can be made here;" \
  "the test runs on the host's loopback, one at a time ($lock)" >&2
export ECHO_TEST_NETWORK=host
exec flock "$lock" "$@"
