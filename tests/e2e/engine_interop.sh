#!/bin/bash
# The engine against a standard WireGuard peer (wireguard-go) across two network namespaces:
# pings and a bulk transfer both ways, with each side starting a handshake once.
#   engine_interop.sh <engine_peer binary>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

engine_peer=$1
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
for tool in ip wireguard-go wg iperf3 ping; do
  command -v "$tool" >/dev/null || skip "needs $tool (scripts/setup installs it)"
done

suffix=$$
ns_engine=hl-eng-$suffix
ns_peer=hl-wgo-$suffix
work=$(mktemp -d)
engine_pid=
peer_pid=

cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  ip netns del "$ns_engine" 2>/dev/null || true
  ip netns del "$ns_peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns_engine" 2>/dev/null || skip "cannot create network namespaces"
ip netns add "$ns_peer"
ip -n "$ns_engine" link set lo up
ip -n "$ns_peer" link set lo up
ip link add "hlv$suffix" netns "$ns_engine" type veth peer name "hlw$suffix" netns "$ns_peer"
ip -n "$ns_engine" addr add 10.200.0.1/24 dev "hlv$suffix"
ip -n "$ns_peer" addr add 10.200.0.2/24 dev "hlw$suffix"
ip -n "$ns_engine" link set "hlv$suffix" up
ip -n "$ns_peer" link set "hlw$suffix" up

hex() { base64 -d <<<"$1" | od -An -v -tx1 | tr -d ' \n'; }
engine_key=$(wg genkey)
peer_key=$(wg genkey)
peer_public=$(wg pubkey <<<"$peer_key")
engine_public=$(wg pubkey <<<"$engine_key")

cat >"$work/engine.set" <<SET
private_key=$(hex "$engine_key")
listen_port=51820
public_key=$(hex "$peer_public")
endpoint=10.200.0.2:51820
allowed_ip=10.99.0.2/32
SET

start_engine() {
  ip netns exec "$ns_engine" "$engine_peer" hl0 "$work/engine.set" >"$work/engine.out" 2>&1 &
  engine_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/engine.out" 2>/dev/null && break
    kill -0 "$engine_pid" || { cat "$work/engine.out"; exit 1; }
    sleep 0.1
  done
  ip -n "$ns_engine" addr add 10.99.0.1/24 dev hl0
}

stop_engine() {
  kill "$engine_pid"
  wait "$engine_pid"
  engine_pid=
}

start_peer() {
  echo "$peer_key" >"$work/peer.key"
  ip netns exec "$ns_peer" env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 >"$work/peer.out" 2>&1 &
  peer_pid=$!
  for _ in $(seq 100); do
    ip -n "$ns_peer" link show wg0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$ns_peer" wg set wg0 private-key "$work/peer.key" listen-port 51820 \
    peer "$engine_public" allowed-ips 10.99.0.1/32 endpoint 10.200.0.1:51820
  ip -n "$ns_peer" addr add 10.99.0.2/24 dev wg0
  ip -n "$ns_peer" link set wg0 up
}

check() {
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok: $what"
    grep -h receiver "$work/check.out" || true
  else
    echo "FAILED: $what"
    cat "$work/check.out" "$work/engine.out" "$work/peer.out"
    exit 1
  fi
}

bulk() {
  local from=$1 to_address=$2 server_ns=$3
  ip netns exec "$server_ns" iperf3 -s -1 -p 5201 >"$work/iperf-server.out" 2>&1 &
  local server=$!
  sleep 0.3
  ip netns exec "$from" iperf3 -c "$to_address" -p 5201 -n 32M --connect-timeout 3000
  local status=$?
  wait "$server" || true
  return $status
}

start_peer
start_engine
check "engine starts the handshake: ping to the peer" \
  ip netns exec "$ns_engine" ping -c 3 -i 0.2 -W 3 10.99.0.2
check "bulk transfer engine -> peer" bulk "$ns_engine" 10.99.0.2 "$ns_peer"
check "bulk transfer peer -> engine" bulk "$ns_peer" 10.99.0.1 "$ns_engine"
check "the peer lists a handshake with the engine" \
  bash -c "ip netns exec $ns_peer wg show wg0 latest-handshakes | grep -v '\s0$'"

# A fresh engine has no session: this time the peer's traffic starts the handshake.
stop_engine
kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true
start_peer
start_engine
check "peer starts the handshake: ping to the engine" \
  ip netns exec "$ns_peer" ping -c 3 -i 0.2 -W 3 10.99.0.1
check "bulk transfer after the peer's handshake" bulk "$ns_engine" 10.99.0.2 "$ns_peer"
echo "interop with wireguard-go: all checks passed"
