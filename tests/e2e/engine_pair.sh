#!/bin/bash
# Two engines with obfuscation values set, across two network namespaces: ping and a bulk
# transfer both ways.
#   engine_pair.sh <engine_peer binary>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

engine_peer=$1
source "$(dirname "$0")/netns.sh"
netns_require wg iperf3 ping ss
work=$(mktemp -d)
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_create
make_keys

obfuscation=$'jc=4\njmin=40\njmax=90\ns1=23\ns2=41\nh1=381920\nh2=572011\nh3=660013\nh4=771117'
engine_start "$engine_peer" "$ns_a" "$obfuscation"
engine_start "$engine_peer" "$ns_b" "$obfuscation"
ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 3 10.99.0.2
iperf3_run "$ns_a" 10.99.0.2 "$ns_b" -n 16M | grep receiver
iperf3_run "$ns_b" 10.99.0.1 "$ns_a" -n 16M | grep receiver
echo "obfuscated engine pair: all checks passed"
