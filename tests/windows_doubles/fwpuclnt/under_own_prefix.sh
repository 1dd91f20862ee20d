#!/usr/bin/env bash
# Runs the WFP double test in a Wine prefix of its own, whose system folder holds the stand-in
# fwpuclnt.dll in place of Wine's own, which the prefix is told to pass over:
#   under_own_prefix.sh <wine-run> <prefix folder> <fwpuclnt.dll double> <test program>
set -euo pipefail
wine_run=$1 prefix=$2 double=$3 test=$4
mkdir -p "$prefix"
if [ ! -f "$prefix/system.reg" ]; then
  "$wine_run" "$prefix" wineboot </dev/null >/dev/null 2>&1
fi
cp "$double" "$prefix/drive_c/windows/system32/fwpuclnt.dll"
status=0
WINEDLLOVERRIDES=fwpuclnt=n "$wine_run" "$prefix" "$test" || status=$?
WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
exit "$status"
