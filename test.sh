#!/usr/bin/env bash
# Builds everything with warnings as errors, on Linux and for 32- and 64-bit
# Windows, and runs every test: the end-to-end ones against the Linux server
# and against the 64-bit Windows server under Wine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_build_tools.sh gtest windows
cmake -S . -B build/all -G Ninja -DECHO_WERROR=ON -DECHO_WINDOWS=ON
cmake --build build/all
ctest --test-dir build/all --output-on-failure -j2 --timeout 300
