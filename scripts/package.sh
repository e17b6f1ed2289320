#!/usr/bin/env bash
# Builds the installable packages into build/package/:
#   scripts/package.sh deb       echo-server_VERSION_ARCH.deb (echo_server,
#                                echo_bench and echo_bench_plot under
#                                /usr/bin, their manual pages, the documents,
#                                the service unit)
#   scripts/package.sh deb-arm64 echo-server_VERSION_arm64.deb, the same
#                                cross-built for Linux on arm64
#   scripts/package.sh windows   echo-server-VERSION-win32.zip and -win64.zip
#                                (echo_server.exe, echo_bench.exe,
#                                echo_bench_plot.py, README.txt, LEAME.txt,
#                                LICENSE.txt)
#
# The same commit gives the same packages, bit for bit, wherever and
# whenever it is built: every time stamp in them is the commit's (or
# SOURCE_DATE_EPOCH's, when set), and modes do not follow the caller's umask.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "not a git checkout: set SOURCE_DATE_EPOCH to the sources' date" >&2; exit 2; }
fi
export SOURCE_DATE_EPOCH
kind=${1:-deb}
out=$PWD/build/package

# A Release tree of the given toolchain (none: the native one), packed.
pack() {
  local dir=$1 toolchain=${2:-}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DECHO_TESTS=OFF \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE=$toolchain} >/dev/null
  cmake --build "$dir" >/dev/null
  (cd "$dir" && cpack -B "$out" >/dev/null)
}

case "$kind" in
  deb)
    scripts/install_build_tools.sh package
    pack build/package-deb
    ;;
  deb-arm64)
    scripts/install_build_tools.sh package arm64
    pack build/package-deb-arm64 cmake/aarch64-linux-gnu.cmake
    ;;
  windows)
    scripts/install_build_tools.sh mingw
    pack build/package-win32 cmake/mingw-i686.cmake
    pack build/package-win64 cmake/mingw-x86_64.cmake
    ;;
  *) echo "usage: $0 deb|deb-arm64|windows" >&2; exit 2 ;;
esac
rm -rf "$out/_CPack_Packages"
find "$out" -maxdepth 1 \( -name '*.deb' -o -name '*.zip' \) | sort
