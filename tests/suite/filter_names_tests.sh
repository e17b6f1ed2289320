#!/bin/sh
# Fails when a GoogleTest filter names a test that is not there: each of
# its patterns must select at least one test of the program. A filter
# that silently selects fewer tests than it names would let a renamed test
# drop out of a suite unseen.
# Usage: filter_names_tests.sh PROGRAM FILTER
set -eu
program=$1 filter=$2
status=0
for pattern in $(echo "$filter" | tr ':' ' '); do
  # The listing names each test on a line of its own, indented.
  selected=$("$program" --gtest_list_tests --gtest_filter="$pattern" | grep -c '^  ' || true)
  if [ "$selected" -eq 0 ]; then
    echo "$pattern selects no test of $program" >&2
    status=1
  else
    echo "$pattern: $selected"
  fi
done
exit $status
