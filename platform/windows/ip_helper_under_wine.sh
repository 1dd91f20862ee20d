#!/usr/bin/env bash
# Runs the IP Helper suite under Wine with what Linux reports of this host's IPv4 addresses, which
# Wine's view of the host must match: ip_helper_under_wine.sh <wine-run> <prefix> <suite>
set -euo pipefail
HL_HOST_IPV4_ADDRESSES=$(ip -o -4 addr show | awk '{print $4}' | tr '\n' ' ')
export HL_HOST_IPV4_ADDRESSES
exec "$1" "$2" "$3"
