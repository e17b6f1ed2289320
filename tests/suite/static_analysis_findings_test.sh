#!/bin/sh
# A finding fails the analysis: tests/suite/static_analysis.sh over a small tree
# whose one source holds a finding of each analyser must fail, with each
# analyser's run, and over the same tree without the finding must pass.
# Usage: static_analysis_findings_test.sh SOURCE_DIR
set -u
source=$(cd "$1" && pwd)
analysis=$source/tests/suite/static_analysis.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cp "$source/.clang-tidy" "$work/"
mkdir "$work/setup"
cat >"$work/compile_commands.json" <<JSON
[{"directory": "$work", "file": "$work/setup/sample.cpp",
  "command": "c++ -std=c++17 -c setup/sample.cpp -o sample.o"}]
JSON

clean='int sum(int a, int b) { return a + b; }'
# A division by zero (clang-tidy's analyser) and a read past an array's
# end (cppcheck's error).
found='int divided() {
  const int zero = 0;
  return 1 / zero;
}
int past_the_end() {
  const int a[2] = {0, 1};
  return a[2];
}'

for tool in clang-tidy cppcheck; do
  printf '%s\n' "$clean" >"$work/setup/sample.cpp"
  if ! out=$("$analysis" $tool "$work" "$work" setup/sample.cpp 2>&1); then
    fail "$tool: a source without a finding fails: $out"
  fi
  printf '%s\n' "$found" >"$work/setup/sample.cpp"
  if out=$("$analysis" $tool "$work" "$work" setup/sample.cpp 2>&1); then
    fail "$tool: a source with a finding passes: $out"
  else
    echo "$tool: the finding fails the analysis"
  fi
done
[ "$failures" -eq 0 ]
