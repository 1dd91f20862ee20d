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

check() {
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok: $what"
    grep -h receiver "$work/check.out" || true
  else
    echo "FAILED: $what"
    cat "$work/check.out" "$work"/*.out
    exit 1
  fi
}

engine=10.99.0.1 peer=10.99.0.2
wireguard_go_start "$ns_b"
engine_start "$engine_peer" "$ns_a"
check "engine starts the handshake: ping to the peer" \
  ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 3 "$peer"
check "bulk transfer engine -> peer" iperf3_run "$ns_a" "$peer" "$ns_b" -n 32M
check "bulk transfer peer -> engine" iperf3_run "$ns_b" "$engine" "$ns_a" -n 32M
check "the peer lists a handshake with the engine" \
  bash -c "ip netns exec $ns_b wg show wg0 latest-handshakes | grep -v '\s0$'"

# Fresh ends have no session: this time the peer's traffic starts the handshake.
tunnel_stop_all
wireguard_go_start "$ns_b"
engine_start "$engine_peer" "$ns_a"
check "peer starts the handshake: ping to the engine" \
  ip netns exec "$ns_b" ping -c 3 -i 0.2 -W 3 "$engine"
check "bulk transfer after the peer's handshake" iperf3_run "$ns_a" "$peer" "$ns_b" -n 32M
echo "interop with wireguard-go: all checks passed"
