#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: unit tests,
# the end-to-end and hostile-client suites against the Linux server, against
# the 64-bit Windows server under Wine, against the 32-bit one under Wine's
# 32-bit loader emulated by qemu, and against the arm64 Linux server under
# qemu (those three cross-built); a chaos run under valgrind, the server
# under failing system calls, clang-tidy and cppcheck, the allocation count,
# the packages; then the unit and end-to-end tests again, built in the
# portable POSIX configuration (poll, no Linux-only call), and built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
# At the end, passed or failed, it prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")"

# stage NAME COMMAND...: runs COMMAND, its time kept for the summary.
source scripts/stage_times.sh
trap summary EXIT

stage "install build tools" \
  scripts/install_build_tools.sh gtest windows arm64 checkers package plot container manifest proxies

build() {
  cmake -S . -B "build/$1" -G Ninja -DECHO_WERROR=ON "${@:2}"
  cmake --build "build/$1"
}
stage "configure and build build/all" build all -DECHO_WINDOWS=ON -DECHO_ARM64=ON
stage "ctest build/all" ctest --test-dir build/all --output-on-failure -j2 --timeout 300
# As root nothing excuses the image's podman tests: they must have run.
if [ "$(id -u)" -eq 0 ] && grep -q '^skipped: podman' build/all/Testing/Temporary/LastTest.log; then
  echo "the container tests skipped as root" >&2; exit 1
fi

# Only the suites: the checks of sources, packages and builds above hold
# for this tree's sources as well.
stage "configure and build build/portable" build portable -DECHO_PORTABLE_POSIX=ON
skips='static_analysis\..+ package_deb container_image job_pods linux\.valgrind_chaos linux\.fault_injection'
# Each name skipped must be a test here: a renamed one would run unseen.
for skip in $skips; do
  [ "$(ctest --test-dir build/portable -N -R "^$skip\$" | grep -c 'Test *#')" -gt 0 ] ||
    { echo "the portable run skips $skip, which is no test there" >&2; exit 1; }
done
skipped="^($(echo $skips | tr ' ' '|'))\$"
stage "ctest build/portable" \
  ctest --test-dir build/portable --output-on-failure -j2 --timeout 300 -E "$skipped"

stage "configure and build build/sanitize" build sanitize -DECHO_SANITIZE=ON
stage "ctest build/sanitize" env ECHO_CHAOS_SECONDS=6 \
  ctest --test-dir build/sanitize --output-on-failure -j2 --timeout 300
