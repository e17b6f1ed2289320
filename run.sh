#!/usr/bin/env bash
# Builds the server and starts it on port 9001; Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_build_tools.sh
cmake -S . -B build/server -G Ninja -DCMAKE_BUILD_TYPE=Release -DECHO_TESTS=OFF >/dev/null
cmake --build build/server >/dev/null
exec build/server/echo_server
