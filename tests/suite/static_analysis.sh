#!/bin/sh
# clang-tidy (.clang-tidy at the top) and cppcheck over the server's and
# the benchmarks' sources; any finding fails. A false finding is suppressed
# at its line, with the reason. clang-tidy runs one file a test, so that
# each test is short and ctest runs them side by side: no bound on the
# whole analysis that a loaded machine could break.
# Usage: static_analysis.sh clang-tidy SOURCE_DIR BUILD_DIR FILE
#          (BUILD_DIR holds compile_commands.json)
#        static_analysis.sh cppcheck SOURCE_DIR
#        static_analysis.sh covered SOURCE_DIR BUILD_DIR
#          (fails unless BUILD_DIR's tests run clang-tidy over exactly the
#          sources below: a new file cannot go unanalysed)
set -eu
tool=$1 source_dir=$2
cd "$source_dir"
dirs="setup server echo_bench bench"
case $tool in
clang-tidy)
  clang-tidy --quiet -p "$3" "$4"
  echo "static analysis: no findings in $4" ;;
cppcheck)
  # Over the directories at once: its checks across files see them all.
  cppcheck --quiet --error-exitcode=1 --inline-suppr --std=c++17 \
    --language=c++ --enable=warning,style,performance,portability \
    -I setup $dirs
  echo "static analysis: no cppcheck findings in $dirs" ;;
covered)
  # The Windows files are cppcheck's alone: clang-tidy reads the Linux
  # build's compile commands, which have no Windows headers.
  find $dirs -name '*.cpp' ! -name '*_windows.cpp' | sort >"$3/analysis_sources"
  ctest --test-dir "$3" -N -R '^static_analysis\.clang_tidy\.' |
    sed -n 's/^ *Test *#[0-9]*: static_analysis\.clang_tidy\.//p' |
    sort >"$3/analysis_tests"
  [ -s "$3/analysis_sources" ] || { echo "no sources found in $dirs" >&2; exit 1; }
  if ! diff "$3/analysis_sources" "$3/analysis_tests" >"$3/analysis_difference"; then
    echo "sources (<) and clang-tidy tests (>) differ; run cmake again:" >&2
    grep '^[<>]' "$3/analysis_difference" >&2
    exit 1
  fi
  echo "static analysis: clang-tidy runs over all $(wc -l <"$3/analysis_sources") sources" ;;
*)
  echo "static_analysis.sh: unknown tool $tool" >&2; exit 2 ;;
esac
