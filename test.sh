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
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_build_tools.sh gtest windows arm64 checkers package plot container manifest proxies

cmake -S . -B build/all -G Ninja -DECHO_WERROR=ON -DECHO_WINDOWS=ON -DECHO_ARM64=ON
cmake --build build/all
ctest --test-dir build/all --output-on-failure -j2 --timeout 300
# As root nothing excuses the image's podman tests: they must have run.
if [ "$(id -u)" -eq 0 ] && grep -q '^skipped: podman' build/all/Testing/Temporary/LastTest.log; then
  echo "the container tests skipped as root" >&2; exit 1
fi

# Only the suites: the checks of sources, packages and builds above hold
# for this tree's sources as well.
cmake -S . -B build/portable -G Ninja -DECHO_WERROR=ON -DECHO_PORTABLE_POSIX=ON
cmake --build build/portable
skipped='^(static_analysis|package_deb|container_image|job_pods|linux\.valgrind_chaos|linux\.fault_injection)$'
# Each name skipped must be a test here: a renamed one would run unseen.
[ "$(ctest --test-dir build/portable -N -R "$skipped" | grep -c 'Test *#')" -eq 6 ] ||
  { echo "the portable run skips a test that is not there" >&2; exit 1; }
ctest --test-dir build/portable --output-on-failure -j2 --timeout 300 -E "$skipped"

cmake -S . -B build/sanitize -G Ninja -DECHO_WERROR=ON -DECHO_SANITIZE=ON
cmake --build build/sanitize
ECHO_CHAOS_SECONDS=6 ctest --test-dir build/sanitize --output-on-failure -j2 --timeout 300
