#!/bin/sh
# clang-tidy (.clang-tidy at the top) and cppcheck over the server's and
# the benchmarks' sources; any finding fails. A false finding is suppressed
# at its line, with the reason.
# Usage: static_analysis.sh SOURCE_DIR BUILD_DIR (with compile_commands.json)
set -eu
source_dir=$1 build_dir=$2
cd "$source_dir"
dirs=$(for d in setup server echo_bench bench; do [ -d "$d" ] && echo "$d"; done)
files=$(find $dirs -name '*.cpp' ! -name '*_windows.cpp' | sort)

clang-tidy --quiet -p "$build_dir" $files
cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 \
  --language=c++ --enable=warning,style,performance,portability \
  -I setup $dirs
echo "static analysis: no findings in $(echo $files | wc -w) files"
