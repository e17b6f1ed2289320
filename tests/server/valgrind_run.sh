#!/bin/sh
# A short run of the server under valgrind's memcheck while the chaos client
# drives it; fails on any memcheck error. The server only ends by a signal,
# so the verdict is read from valgrind's error summary.
# Usage: valgrind_run.sh ECHO_SERVER CHAOS_CLIENT [SECONDS]
set -u
. "$(dirname "$0")/../support/wait_for_banner.sh"
server=$1 chaos=$2 seconds=${3:-5}
dir=$(mktemp -d)
trap 'kill -KILL $pid 2>/dev/null; rm -rf "$dir"' EXIT

valgrind --error-exitcode=1 --log-file="$dir/memcheck" "$server" > "$dir/console" &
pid=$!
if ! wait_for_banner "$dir/console" $pid 60; then
  echo "the server did not start under valgrind"; cat "$dir/memcheck"; exit 1
fi

"$chaos" --seconds "$seconds" --clients 20 --console "$dir/console"
chaos_status=$?
kill -TERM $pid
wait $pid
grep -E 'ERROR SUMMARY|total heap usage' "$dir/memcheck"
grep -q 'ERROR SUMMARY: 0 errors' "$dir/memcheck" || { cat "$dir/memcheck"; exit 1; }
exit $chaos_status
