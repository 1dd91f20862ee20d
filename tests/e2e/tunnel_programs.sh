#!/bin/bash
# hushlink and corelink on this Linux host (TUNNEL_PLATFORM=linux) across two network namespaces:
# hushlink against wireguard-go, the standard tool on hushlink's control socket, who may open that
# socket, hushlink against hushlink with obfuscation, corelink against hushlink, and what remains
# after SIGINT, SIGTERM and a failed run.
#   tunnel_programs.sh <bin folder with hushlink and corelink>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

bin=$1
source "$(dirname "$0")/netns.sh"
netns_require wireguard-go wg iperf3 ping ss python3
work=$(mktemp -d)
chmod 755 "$work"
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_create
make_keys

# nothing_left <namespace> <tunnel name>: no interface, address, route, socket file or UDP socket.
nothing_left() {
  local ns=$1 name=$2
  ! ip -n "$ns" link show "$name" 2>/dev/null &&
    ! ip -n "$ns" route show | grep -q "$name" &&
    ! ip -n "$ns" addr show | grep -q "$(tunnel_of "$ns")/" &&
    [ ! -e "/var/run/wireguard/$name.sock" ] &&
    ! ip netns exec "$ns" ss -lun | grep -q ':518[0-9][0-9] '
}

# control_answers <uid> <tunnel name>: true when that user gets an answer to a get.
control_answers() {
  python3 - "$1" "/var/run/wireguard/$2.sock" <<'PY'
import os, socket, sys
os.setuid(int(sys.argv[1]))
try:
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[2])
    s.sendall(b"get=1\n\n")
    sys.exit(0 if b"errno=0" in s.recv(65536) else 1)
except OSError:
    sys.exit(1)
PY
}

# hushlink against wireguard-go; hushlink's side starts the handshake.
wireguard_go_start "$ns_b"
write_config "$ns_a" hla "DNS = 10.99.0.53, corp.example"
program_start "$ns_a" hushlink hla
if [ ! -d /run/systemd/resolve ]; then
  check "without systemd-resolved the DNS settings are a warning" \
    grep -q "Warning: per-interface DNS is unavailable on this host" "$work/hla.log"
fi
check "hushlink: ping to wireguard-go" ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 3 10.99.0.2
check "hushlink: bulk transfer out" iperf3_run "$ns_a" 10.99.0.2 "$ns_b" -n 32M
check "hushlink: bulk transfer in" iperf3_run "$ns_b" 10.99.0.1 "$ns_a" -n 32M
check "hushlink: bytes sent arrive intact" transfer_intact "$ns_a" 10.99.0.2 "$ns_b" 32
check "hushlink: bytes received arrive intact" transfer_intact "$ns_b" 10.99.0.1 "$ns_a" 32
check "hushlink: bytes sent over IPv6 arrive intact" transfer_intact "$ns_a" fd99::2 "$ns_b" 16
check "hushlink: bytes received over IPv6 arrive intact" transfer_intact "$ns_b" fd99::1 "$ns_a" 16
shows_traffic() {
  ip netns exec "$ns_a" wg show hla dump | awk -v key="$public_b" '
    $1 == key && $3 == "10.200.0.2:51820" && $5 > 0 && $6 > 30000000 && $7 > 30000000 { found = 1 }
    END { exit !found }'
}
check "wg show on hushlink's socket: the peer, a handshake, the bytes" shows_traffic
check "wg set on hushlink's socket changes the peer" bash -c "
  ip netns exec $ns_a wg set hla peer $public_b persistent-keepalive 25 &&
  ip netns exec $ns_a wg show hla persistent-keepalive | grep -q '\\s25$'"
check "wg set moves hushlink's sockets to another port" bash -c "
  ip netns exec $ns_a wg set hla listen-port 51830 &&
  ip netns exec $ns_a wg show hla listen-port | grep -qx 51830 &&
  ip netns exec $ns_a ss -lun | grep -q ':51830 ' && ! ip netns exec $ns_a ss -lun | grep -q ':51820 '"
check "the tunnel carries traffic from the new port" \
  ip netns exec "$ns_a" ping -c 2 -i 0.2 -W 3 10.99.0.2
# A default route on the uplink: the engine's sockets follow it, and the tunnel keeps working.
uplink_index=$(ip -n "$ns_a" -o link show "hlv$netns_suffix" | cut -d: -f1)
ip -n "$ns_a" route add default via 10.200.0.2 dev "hlv$netns_suffix"
check "a route change on the uplink rebinds the socket" \
  bash -c "for i in \$(seq 50); do grep -q 'Binding v4 socket to interface $uplink_index (blackhole=false)' '$work/hla.log' && exit 0; sleep 0.1; done; exit 1"
check "the tunnel still carries traffic" ip netns exec "$ns_a" ping -c 2 -i 0.2 -W 3 10.99.0.2
ip -n "$ns_a" route del default
check "root may use the control socket" control_answers 0 hla
check "another user may not" bash -c "! control_answers 4242 hla"
check "SIGINT ends hushlink" program_stop hla INT
check "nothing of the run remains after SIGINT" nothing_left "$ns_a" hla

# The owner of the configuration may use the socket too; others still may not.
chown 4242 "$work/hla.conf"
program_start "$ns_a" hushlink hla
check "the configuration's owner may use the control socket" control_answers 4242 hla
check "a third user may not" bash -c "! control_answers 4343 hla"
check "SIGTERM ends hushlink" program_stop hla TERM
check "nothing of the run remains after SIGTERM" nothing_left "$ns_a" hla
chown 0 "$work/hla.conf"
tunnel_stop_all

# Two hushlinks with obfuscation values; then corelink against hushlink.
obfuscation=$'Jc = 4\nJmin = 40\nJmax = 90\nS1 = 23\nS2 = 41\nH1 = 381920\nH2 = 572011\nH3 = 660013\nH4 = 771117'
write_config "$ns_a" hla "$obfuscation"
write_config "$ns_b" hlb "$obfuscation"
program_start "$ns_a" hushlink hla
program_start "$ns_b" hushlink hlb
check "hushlink pair with obfuscation: ping" ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 3 10.99.0.2
check "hushlink pair with obfuscation: bulk transfer" iperf3_run "$ns_b" 10.99.0.1 "$ns_a" -n 16M
check "hushlink pair: bytes arrive intact" transfer_intact "$ns_a" 10.99.0.2 "$ns_b" 32
check "hushlink pair: bytes arrive intact over IPv6" transfer_intact "$ns_b" fd99::1 "$ns_a" 16
program_stop hla INT
program_stop hlb INT
write_config "$ns_a" wga
write_config "$ns_b" hlb
program_start "$ns_a" corelink wga
program_start "$ns_b" hushlink hlb
check "corelink against hushlink: ping" ip netns exec "$ns_a" ping -c 3 -i 0.2 -W 3 10.99.0.2
check "corelink against hushlink: bulk transfer" iperf3_run "$ns_a" 10.99.0.2 "$ns_b" -n 16M
program_stop wga INT
program_stop hlb INT
check "nothing of corelink's run remains" nothing_left "$ns_a" wga

# A run that fails after its interface exists leaves nothing either: here the address it is to
# set is held by another interface.
write_config "$ns_a" hla
ip -n "$ns_a" addr add 10.99.0.1/24 dev "hlv$netns_suffix"
ip netns exec "$ns_a" env TUNNEL_PLATFORM=linux "$bin/hushlink" "$work/hla.conf" >"$work/failed.log" 2>&1 &
failed=$!
for _ in $(seq 100); do kill -0 "$failed" 2>/dev/null || break; sleep 0.1; done
kill -INT "$failed" 2>/dev/null || true
wait "$failed" || true
ip -n "$ns_a" addr del 10.99.0.1/24 dev "hlv$netns_suffix"
check "the run with a taken address failed" grep -q "Unable to set interface addresses" "$work/failed.log"
check "nothing of a failed run remains" nothing_left "$ns_a" hla
echo "tunnel programs on Linux: all checks passed"
