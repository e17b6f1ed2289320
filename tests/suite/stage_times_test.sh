#!/bin/bash
# test.sh's summary (scripts/stage_times.sh): each stage's own time, not
# the time since the start, the stage that failed marked, and the status.
# The stages move bash's clock on themselves (SECONDS can be set), so that
# their times are known: 125 s, 30 s, then 7 s and a failure; what the
# run itself took, the whole's time beyond their 162 s, is the slack each
# may show beside its own.
# Usage: stage_times_test.sh SOURCE_DIR
set -u
source=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

out=$(bash -c 'set -euo pipefail
  source "$1"
  trap summary EXIT
  advance() { SECONDS=$((SECONDS + $1)); }
  fails_after() { advance "$1"; false; }
  stage one advance 125
  stage two advance 30
  stage three fails_after 7
  stage four true' - "$source/scripts/stage_times.sh" 2>&1)
echo "$out"
# "   2:05  one" as seconds, or -1 when the line is not there.
seconds_of() {
  local time name
  while read -r time name; do
    if [ "$name" = "$1" ] && [[ $time =~ ^[0-9]+:[0-9]{2}$ ]]; then
      echo $((10#${time%%:*} * 60 + 10#${time##*:}))
      return
    fi
  done <<<"$out"
  echo -1
}
whole=$(seconds_of 'in all, status 1')
[ "$whole" -ge 162 ] || fail "no 'in all, status 1' of at least 162 s"
slack=$((whole - 162))
for expected in "one 125" "two 30" "three (failed) 7"; do
  name=${expected% *} own=${expected##* }
  took=$(seconds_of "$name")
  [ "$took" -ge "$own" ] && [ "$took" -le $((own + slack)) ] ||
    fail "stage $name: $took s, not its own $own s (to $((own + slack)) s, the run's own time)"
done
case $out in *"  four"*) fail "a stage after the failed one ran" ;; esac

# Stopped by a signal in a stage (a CI time-out kills the whole group with
# SIGTERM, Ctrl-C sends SIGINT): the stage is marked and the status is the
# signal's, not its last command's. With job control, so that the runner
# started in the background does not ignore SIGINT, and has a group of its
# own to end.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set -m
for case in "TERM 143" "INT 130"; do
  signal=${case% *} expected=${case#* }
  bash -c 'set -euo pipefail
    source "$1"
    trap summary EXIT
    stage waits sleep 30' - "$source/scripts/stage_times.sh" >"$log" 2>&1 &
  runner=$!
  for _ in $(seq 100); do
    pgrep -P $runner -x sleep >/dev/null && break
    sleep 0.1
  done
  kill -$signal -- -$runner
  for _ in $(seq 100); do
    kill -0 $runner 2>/dev/null || break
    sleep 0.1
  done
  # Still running after 10 s, it ignored the signal: ended, so that the
  # wait returns (with 137, which fails below).
  kill -KILL -- -$runner 2>/dev/null
  wait $runner
  status=$?
  grep -q '  waits (failed)$' "$log" || fail "the stage SIG$signal stopped is not marked: $(cat "$log")"
  grep -q "  in all, status $expected\$" "$log" || fail "not 'status $expected' when stopped by SIG$signal: $(cat "$log")"
  [ "$status" -eq "$expected" ] || fail "ended with $status when stopped by SIG$signal"
done
set +m
[ "$failures" -eq 0 ]
