#!/bin/bash
# The engine against a standard WireGuard peer (wireguard-go) across two network namespaces:
# pings and a bulk transfer both ways, with each side starting a handshake once.
#   engine_interop.sh <engine_peer binary>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

engine_peer=$1
source "$(dirname "$0")/netns.sh"
netns_require wireguard-go wg iperf3 ping ss
work=$(mktemp -d)
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_create
make_keys


engine=10.99.0.1 peer=10.99.0.2
wireguard_go_start "$ns_b"
engine_start "$engine_peer" "$ns_a"
check "engine starts the handshake: ping to the peer" \
  ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 3 "$peer"
check "bulk transfer engine -> peer" iperf3_run "$ns_a" "$peer" "$ns_b" -n 32M
check "bulk transfer peer -> engine" iperf3_run "$ns_b" "$engine" "$ns_a" -n 32M
check "the peer lists a handshake with the engine" \
  bash -c "ip netns exec $ns_b wg show $(wg_dev "$ns_b") latest-handshakes | grep -v '\s0$'"

# The standard tool reads and changes the engine through its control socket.
dev=$(engine_dev "$ns_a")
shows_traffic() {
  # dump's peer line: key, psk, endpoint, allowed ips, handshake, rx, tx, keepalive
  ip netns exec "$ns_a" wg show "$dev" dump | awk -v key="$public_b" '
    $1 == key && $3 == "10.200.0.2:51820" && $4 == "10.99.0.2/32" && $5 > 0 && $6 > 30000000 &&
    $7 > 30000000 { found = 1 } END { exit !found }'
}
check "wg show lists the peer with a handshake and the bytes carried" shows_traffic
check "wg set changes the peer" bash -c "
  ip netns exec $ns_a wg set $dev peer $public_b persistent-keepalive 25 allowed-ips 10.99.0.2/32,10.98.0.0/16 &&
  ip netns exec $ns_a wg show $dev persistent-keepalive | grep -q '\s25$' &&
  ip netns exec $ns_a wg show $dev allowed-ips | grep -q '10.98.0.0/16'"

# Fresh ends have no session: this time the peer's traffic starts the handshake.
tunnel_stop_all
wireguard_go_start "$ns_b"
engine_start "$engine_peer" "$ns_a"
check "peer starts the handshake: ping to the engine" \
  ip netns exec "$ns_b" ping -c 3 -i 0.2 -W 3 "$engine"
check "bulk transfer after the peer's handshake" iperf3_run "$ns_a" "$peer" "$ns_b" -n 32M
echo "interop with wireguard-go: all checks passed"
