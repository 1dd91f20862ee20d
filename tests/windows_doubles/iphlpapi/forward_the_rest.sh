#!/usr/bin/env bash
# Writes the module definition of the iphlpapi.dll double that stands in for the system's own in
# a test's Wine prefix: every export of Wine's iphlpapi.dll that the double lacks is forwarded to
# Wine's library, installed beside it under another name, so that Wine's own libraries that call
# iphlpapi.dll keep working.
#   forward_the_rest.sh <objdump> <Wine's iphlpapi.dll> <the double> <forward module> <output>
set -euo pipefail
objdump=$1 wine_library=$2 double=$3 forward=$4 output=$5
exports() {
  "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep '^\s*\[' |
    awk '{print $NF}' | sort -u
}
{
  echo "LIBRARY iphlpapi.dll"
  echo "EXPORTS"
  comm -23 <(exports "$wine_library") <(exports "$double") | sed "s/.*/  &=$forward.&/"
} >"$output"
