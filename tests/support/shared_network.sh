#!/bin/sh
# Starts or ends a network namespace that several tests share (the runs of
# one Wine prefix, whose server makes every program's sockets in the
# network it started in): a process that only sleeps holds it, and FILE
# holds that process's number, which own_network.sh joins. Where no
# namespace can be made, FILE says "host" and the tests run on the host's
# loopback.
# Usage: shared_network.sh start FILE | shared_network.sh stop FILE
set -u
# ip is in /usr/sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin
action=$1 file=$2
# Should the stop never come (a run interrupted), the holder ends by
# itself, well after the longest run, or at the next start.
up_and_sleep='ip link set lo up && exec sleep 10800'

stop() {
  holder=$(cat "$file" 2>/dev/null) || return 0
  rm -f "$file"
  case $holder in
    [0-9]*) [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] &&
      kill "$holder" ;;
  esac
  return 0
}

case $action in
  start)
    stop
    if unshare --net true 2>/dev/null; then
      how=--net
    elif unshare --map-root-user --net true 2>/dev/null; then
      how='--map-root-user --net'
    else
      echo "shared_network.sh: no network namespace can be made here;" \
        "the tests that share one run on the host's loopback" >&2
      echo host >"$file"
      exit 0
    fi
    # Its own session, no descriptor of ours: ctest waits for the test's
    # output to close, and the holder outlives this script.
    # shellcheck disable=SC2086
    setsid unshare $how sh -c "$up_and_sleep" </dev/null >/dev/null 2>&1 &
    holder=$!
    # Up once its loopback is (ip ran in it before the sleep).
    for _ in $(seq 600); do
      [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] && break
      sleep 0.05
    done
    [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] ||
      { echo "shared_network.sh: the holder did not start" >&2; kill "$holder" 2>/dev/null; exit 1; }
    echo "$holder" >"$file"
    echo "shared network: held by process $holder"
    ;;
  stop) stop ;;
  *)
    echo "usage: shared_network.sh start FILE | stop FILE" >&2
    exit 2
    ;;
esac
