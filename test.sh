#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: unit tests,
# the end-to-end and hostile-client suites against the Linux server, against
# the 64-bit Windows server under Wine and against the 32-bit one under
# Wine's 32-bit loader emulated by qemu (both .exe files are built),
# a chaos run under valgrind, clang-tidy and cppcheck, the allocation count;
# then the unit and end-to-end tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_build_tools.sh gtest windows checkers package

cmake -S . -B build/all -G Ninja -DECHO_WERROR=ON -DECHO_WINDOWS=ON
cmake --build build/all
ctest --test-dir build/all --output-on-failure -j2 --timeout 300

cmake -S . -B build/sanitize -G Ninja -DECHO_WERROR=ON -DECHO_SANITIZE=ON
cmake --build build/sanitize
ECHO_CHAOS_SECONDS=6 ctest --test-dir build/sanitize --output-on-failure -j2 --timeout 300
