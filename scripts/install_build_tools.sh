#!/usr/bin/env bash
# Installs, on Debian, whichever of the named tools and libraries are
# missing: as root with apt-get, otherwise by asking the user to.
# Usage: install_build_tools.sh [gtest] [windows] [checkers]
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v ninja >/dev/null || missing+=(ninja-build)
for extra in "$@"; do
  case "$extra" in
    gtest) [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev) ;;
    windows)
      command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686-posix)
      command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
      # The 64-bit loader only: these machines cannot run 32-bit code.
      command -v wine >/dev/null || missing+=(wine wine64)
      ;;
    checkers)
      command -v clang-tidy >/dev/null || missing+=(clang-tidy)
      command -v cppcheck >/dev/null || missing+=(cppcheck)
      command -v valgrind >/dev/null || missing+=(valgrind)
      ;;
    *) echo "unknown tool: $extra" >&2; exit 2 ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing: ${missing[*]}. Install them (apt-get install ${missing[*]}) and run again." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
