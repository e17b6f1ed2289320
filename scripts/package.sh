#!/usr/bin/env bash
# Builds the installable packages into build/package/:
#   scripts/package.sh deb       echo-server_VERSION_ARCH.deb (echo_server
#                                and echo_bench under /usr/bin, their manual
#                                pages, the documents, the service unit)
#   scripts/package.sh windows   echo-server-VERSION-win32.zip and -win64.zip
#                                (echo_server.exe, README.txt, LICENSE.txt)
set -euo pipefail
cd "$(dirname "$0")/.."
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
  windows)
    scripts/install_build_tools.sh mingw
    pack build/package-win32 cmake/mingw-i686.cmake
    pack build/package-win64 cmake/mingw-x86_64.cmake
    ;;
  *) echo "usage: $0 deb|windows" >&2; exit 2 ;;
esac
rm -rf "$out/_CPack_Packages"
find "$out" -maxdepth 1 \( -name '*.deb' -o -name '*.zip' \) | sort
