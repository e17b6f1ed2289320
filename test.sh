#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_build_tools.sh gtest
cmake -S . -B build/all -G Ninja -DECHO_WERROR=ON
cmake --build build/all
ctest --test-dir build/all --output-on-failure -j2 --timeout 300
