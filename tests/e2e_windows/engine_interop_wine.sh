#!/bin/bash
# The Windows engine under Wine against a Linux wireguard-go, each in a network namespace of its
# own joined by a veth pair: the engine program (engine_peer.exe) with the wintun.dll double, the
# real Winsock backend and the control pipe, once over the system's sockets (Wine offers no
# registered I/O: overlapped I/O) and once over the test's registered-I/O table, each over an
# IPv4 and an IPv6 outer address. Wine makes its sockets in its server, so the Wine prefix's server
# is started inside the engine's namespace, and every program of the prefix runs there too.
#   engine_interop_wine.sh <wine-run> <prefix folder> <engine_peer.exe>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

wine_run=$1 prefix=$2 engine_exe=$3
here=$(dirname "$0")
source "$here/../e2e/netns.sh"
source "$here/wine_netns.sh"
netns_require wireguard-go wg python3 ss
[ -x /usr/lib/wine/wineserver ] || { echo "SKIPPED: needs Wine (scripts/setup-windows installs it)"; exit 77; }
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; wine_netns_stop; netns_cleanup; rm -rf "$work"' EXIT
netns_create
make_keys
ip -n "$ns_a" addr add fd20::1/64 dev "hlv$netns_suffix"
ip -n "$ns_b" addr add fd20::2/64 dev "hlw$netns_suffix"

in_engine_ns() { ip netns exec "$ns_a" "$@"; }
wine_netns_start "$ns_a" "$wine_run"
check "the Wine prefix's server runs in the engine's namespace" wine_in_namespace "$ns_a"

host="python3 $here/tunnel_host.py"
engine=10.99.0.1 peer=10.99.0.2

# engine_windows_start <system|registered-io> <peer's outer address with port>: sets relay_port.
engine_windows_start() {
  local path=$1 endpoint=$2
  {
    echo "private_key=$(key_hex "$key_a")"
    echo "listen_port=51820"
    echo "public_key=$(key_hex "$public_b")"
    echo "endpoint=$endpoint"
    echo "allowed_ip=$peer/32"
  } >"$work/engine.set"
  rm -f "$work/engine.in" && mkfifo "$work/engine.in"
  in_engine_ns "$wine_run" "$prefix" "$engine_exe" serve hla "$(windows_path "$work/engine.set")" \
    "$path" <"$work/engine.in" >"$work/engine.out" 2>"$work/engine.log" &
  engine_pid=$!
  exec 3>"$work/engine.in"  # the engine runs until this ends
  for _ in $(seq 200); do
    grep -q '^ready' "$work/engine.out" 2>/dev/null && break
    kill -0 "$engine_pid" 2>/dev/null || { cat "$work/engine.out" "$work/engine.log"; return 1; }
    sleep 0.1
  done
  relay_port=$(tr -d '\r' <"$work/engine.out" | sed -n 's/^ready relay=//p')
  [ -n "$relay_port" ]
}

# Ends the engine through its standard input; it must close within the bound.
engine_windows_stop() {
  exec 3>&-
  for _ in $(seq 200); do
    kill -0 "$engine_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$engine_pid" 2>/dev/null; then
    kill "$engine_pid"
    echo "the engine did not end within 20 s"
    return 1
  fi
  wait "$engine_pid" && tr -d '\r' <"$work/engine.out" | grep -q '^closed$'
}

# The engine's answer to get=1 over its control pipe names the peer, its endpoint, a handshake
# and the bytes that crossed (at least a megabyte each way after the transfers).
pipe_shows_traffic() {
  local endpoint=$1
  in_engine_ns "$wine_run" "$prefix" "$engine_exe" get hla </dev/null | tr -d '\r' >"$work/get.out"
  cat "$work/get.out"
  awk -v key="$(key_hex "$public_b")" -v endpoint="$endpoint" -F= '
    $1 == "public_key" { peer = ($2 == key) }
    peer && $1 == "endpoint" && $2 == endpoint { e = 1 }
    peer && $1 == "last_handshake_time_sec" && $2 > 0 { h = 1 }
    peer && $1 == "rx_bytes" && $2 > 1000000 { r = 1 }
    peer && $1 == "tx_bytes" && $2 > 1000000 { t = 1 }
    END { exit !(e && h && r && t) }' "$work/get.out"
}

# The registered-I/O table saw sends and receives, and the engine left nothing with it.
registered_io_used_and_released() {
  cat "$work/engine.out"
  tr -d '\r' <"$work/engine.out" |
    grep -Eq '^registered-io sends=[1-9][0-9]* receives=[1-9][0-9]* buffers=0 queues=0 in-flight=0$'
}

run_case() {
  local family=$1 path=$2
  local label="IPv$family outer, ${path/system/system sockets}"
  local engine_outer=10.200.0.1:51820 peer_outer=10.200.0.2:51820
  if [ "$family" = 6 ]; then engine_outer=[fd20::1]:51820 peer_outer=[fd20::2]:51820; fi
  wireguard_go_start "$ns_b"
  ip netns exec "$ns_b" wg set "$(wg_dev "$ns_b")" peer "$public_a" endpoint "$engine_outer"
  check "$label: the engine starts under Wine" engine_windows_start "$path" "$peer_outer"
  check "$label: an echo request written into the adapter comes back as the peer host's reply" \
    in_engine_ns $host ping "$relay_port" "$engine" "$peer"

  ip netns exec "$ns_b" $host udp-echo "$peer" 5300 1000 >"$work/peer-echo.log" 2>&1 &
  local echo_pid=$!
  tunnel_pids+=("$echo_pid")
  sleep 0.2
  check "$label: 1000 datagrams of random bytes from the engine's host to the peer's and back" \
    in_engine_ns $host send "$relay_port" "$engine" "$peer" 5300 1000
  check "$label: the peer's host echoed them all" wait "$echo_pid"

  in_engine_ns $host answer "$relay_port" "$engine" 1000 >"$work/engine-answer.log" 2>&1 &
  local answer_pid=$!
  tunnel_pids+=("$answer_pid")
  sleep 0.2
  check "$label: 1000 datagrams of random bytes from the peer's host to the engine's and back" \
    ip netns exec "$ns_b" $host udp-send "$engine" 5301 1000
  check "$label: the engine's host answered them all" wait "$answer_pid"

  check "$label: get=1 over the control pipe shows the handshake and the bytes carried" \
    pipe_shows_traffic "$peer_outer"
  check "$label: wireguard-go lists a handshake with the engine at its outer address" \
    bash -c "ip netns exec $ns_b wg show $(wg_dev "$ns_b") dump | grep -F '$engine_outer' |
             awk '\$5 > 0 { found = 1 } END { exit !found }'"
  check "$label: the engine closes when its input ends" engine_windows_stop
  [ "$path" = registered-io ] &&
    check "$label: the registered-I/O table carried the datagrams and holds nothing after" \
      registered_io_used_and_released
  tunnel_stop_all
}

for path in system registered-io; do
  for family in 4 6; do run_case "$family" "$path"; done
done
echo "the Windows engine under Wine with wireguard-go: all checks passed"
