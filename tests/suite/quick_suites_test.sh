#!/bin/sh
# Fails when the quick loop (ctest -L quick) has lost one of its suites:
# each pattern must select at least one test of BUILD_DIR that carries the
# label, as it does in the whole suite.
# Usage: quick_suites_test.sh BUILD_DIR PATTERN...
set -eu
build_dir=$1
shift
status=0
for pattern in "$@"; do
  all=$(ctest --test-dir "$build_dir" -N -R "$pattern" | grep -c 'Test *#' || true)
  quick=$(ctest --test-dir "$build_dir" -N -L '^quick$' -R "$pattern" |
    grep -c 'Test *#' || true)
  if [ "$all" -eq 0 ]; then
    echo "$pattern names no test" >&2
    status=1
  elif [ "$quick" -ne "$all" ]; then
    echo "$pattern: $quick of its $all tests in the quick loop" >&2
    status=1
  else
    echo "$pattern: $quick tests in the quick loop"
  fi
done
exit $status
