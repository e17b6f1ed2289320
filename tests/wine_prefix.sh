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
# One Wine server for all the Windows runs, started here with nothing of a
# test's open (no test's socket can outlive its test in it), and stopped
# when they are done (wine_server_stop): a server that was shutting down
# between two runs, as it does by itself a few seconds after its last
# program, once ended the next program at once.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
