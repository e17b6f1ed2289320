#!/bin/sh
# Makes the Wine prefix the Windows runs share, natively with the 64-bit
# loader (these machines cannot run 32-bit code, and /usr/bin/wine picks
# the 32-bit loader once it is installed). A prefix made so has an empty
# 32-bit system folder; the 32-bit DLLs are linked into it.
# Usage: wine_prefix.sh PREFIX
set -eu
export WINEPREFIX=$1 WINEDEBUG=-all
/usr/lib/wine/wine64 wineboot --init
/usr/lib/wine/wineserver -w
i386_dlls=/usr/lib/i386-linux-gnu/wine/i386-windows
syswow64=$WINEPREFIX/drive_c/windows/syswow64
if [ -d "$i386_dlls" ] && [ -d "$syswow64" ]; then
  for dll in "$i386_dlls"/*; do
    ln -sf "$dll" "$syswow64/"
  done
fi
