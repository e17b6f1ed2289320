#!/bin/sh
# Checks that Windows executables have the expected format and run without
# DLLs other than the system's own.
# Usage: check_windows_exe.sh OBJDUMP FORMAT EXE...
set -eu
objdump=$1 format=$2
shift 2
for exe in "$@"; do
  "$objdump" -f "$exe" | grep -q "file format $format" || {
    echo "$exe: not $format:"; "$objdump" -f "$exe"; exit 1; }
  imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $imports; do
    case "$dll" in
      kernel32.dll|msvcrt.dll|ws2_32.dll|winmm.dll|crypt32.dll) ;;
      *) echo "$exe needs $dll"; exit 1 ;;
    esac
  done
  echo "$exe: $format, imports: $(echo $imports)"
done
