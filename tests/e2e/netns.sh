# Two network namespaces joined by a veth pair (10.200.0.1 and 10.200.0.2), and tunnel ends in
# them: this project's engine (engine_peer) or wireguard-go. Sourced by the end-to-end tests and
# the throughput benchmark; the caller sets `work` to a scratch folder and calls netns_cleanup on
# exit.

netns_suffix=$$
ns_a=hl-a-$netns_suffix
ns_b=hl-b-$netns_suffix
tunnel_pids=()

# Exits 77 (a skip for ctest) unless root, namespaces, a TUN device and `tools` are there.
netns_require() {
  local tool
  [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root for network namespaces"; exit 77; }
  [ -c /dev/net/tun ] || { echo "SKIPPED: needs /dev/net/tun"; exit 77; }
  for tool in ip "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "SKIPPED: needs $tool (scripts/setup installs it)"; exit 77; }
  done
}

netns_create() {
  ip netns add "$ns_a" 2>/dev/null || { echo "SKIPPED: cannot create network namespaces"; exit 77; }
  ip netns add "$ns_b"
  ip -n "$ns_a" link set lo up
  ip -n "$ns_b" link set lo up
  # IPv6 addresses are usable at once: no duplicate address detection on the test links.
  local ns
  for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  ip link add "hlv$netns_suffix" netns "$ns_a" type veth peer name "hlw$netns_suffix" netns "$ns_b"
  ip -n "$ns_a" addr add 10.200.0.1/24 dev "hlv$netns_suffix"
  ip -n "$ns_b" addr add 10.200.0.2/24 dev "hlw$netns_suffix"
  ip -n "$ns_a" link set "hlv$netns_suffix" up
  ip -n "$ns_b" link set "hlw$netns_suffix" up
}

netns_cleanup() {
  tunnel_stop_all
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
}

# The other namespace's underlay address, and the tunnel addresses of the two sides.
underlay_of() { [ "$1" = "$ns_a" ] && echo 10.200.0.1 || echo 10.200.0.2; }
tunnel_of() { [ "$1" = "$ns_a" ] && echo 10.99.0.1 || echo 10.99.0.2; }
tunnel6_of() { [ "$1" = "$ns_a" ] && echo fd99::1 || echo fd99::2; }
other_of() { [ "$1" = "$ns_a" ] && echo "$ns_b" || echo "$ns_a"; }
# The tunnel interfaces in a namespace; distinct, as control sockets share /var/run/wireguard.
engine_dev() { [ "$1" = "$ns_a" ] && echo hla || echo hlb; }
wg_dev() { [ "$1" = "$ns_a" ] && echo wga || echo wgb; }

key_hex() { base64 -d <<<"$1" | od -An -v -tx1 | tr -d ' \n'; }

# Keys for both ends: key_<ns> and public_<ns>.
make_keys() {
  declare -g "key_a=$(wg genkey)" "key_b=$(wg genkey)"
  declare -g "public_a=$(wg pubkey <<<"$key_a")" "public_b=$(wg pubkey <<<"$key_b")"
}
own_key() { [ "$1" = "$ns_a" ] && echo "$key_a" || echo "$key_b"; }
peer_public() { [ "$1" = "$ns_a" ] && echo "$public_b" || echo "$public_a"; }

# engine_start <engine_peer binary> <namespace> [extra set lines]: the engine's end.
engine_start() {
  local binary=$1 ns=$2 extra=${3:-}
  local other
  other=$(other_of "$ns")
  {
    echo "private_key=$(key_hex "$(own_key "$ns")")"
    echo "listen_port=51820"
    [ -n "$extra" ] && echo "$extra"
    echo "public_key=$(key_hex "$(peer_public "$ns")")"
    echo "endpoint=$(underlay_of "$other"):51820"
    echo "allowed_ip=$(tunnel_of "$other")/32"
  } >"$work/$ns.set"
  ip netns exec "$ns" "$binary" "$(engine_dev "$ns")" "$work/$ns.set" >"$work/$ns.out" 2>&1 &
  tunnel_pids+=($!)
  local pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/$ns.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/$ns.out"; return 1; }
    sleep 0.1
  done
  ip -n "$ns" addr add "$(tunnel_of "$ns")/24" dev "$(engine_dev "$ns")"
}

# wireguard_go_start <namespace>: a wireguard-go end.
wireguard_go_start() {
  local ns=$1
  local other dev
  other=$(other_of "$ns")
  dev=$(wg_dev "$ns")
  own_key "$ns" >"$work/$ns.key"
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "$dev" >"$work/$ns.out" 2>&1 &
  tunnel_pids+=($!)
  for _ in $(seq 100); do
    [ -S "/var/run/wireguard/$dev.sock" ] && ip -n "$ns" link show "$dev" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$ns" wg set "$dev" private-key "$work/$ns.key" listen-port 51820 \
    peer "$(peer_public "$ns")" allowed-ips "$(tunnel_of "$other")/32,$(tunnel6_of "$other")/128" \
    endpoint "$(underlay_of "$other"):51820"
  ip -n "$ns" addr add "$(tunnel_of "$ns")/24" dev "$dev"
  ip -n "$ns" addr add "$(tunnel6_of "$ns")/64" dev "$dev"
  ip -n "$ns" link set "$dev" up
}

# write_config <namespace> <tunnel name> [extra interface lines]: the tunnel's file, mode 0600.
write_config() {
  local ns=$1 name=$2 extra=${3:-}
  local other
  other=$(other_of "$ns")
  cat >"$work/$name.conf" <<CONF
[Interface]
PrivateKey = $(own_key "$ns")
ListenPort = 51820
Address = $(tunnel_of "$ns")/24, $(tunnel6_of "$ns")/64
$extra

[Peer]
PublicKey = $(peer_public "$ns")
AllowedIPs = $(tunnel_of "$other")/32, $(tunnel6_of "$other")/128
Endpoint = $(underlay_of "$other"):51820
CONF
  chmod 600 "$work/$name.conf"
}

# program_start <namespace> <hushlink|corelink> <tunnel name>: the program from folder `bin`
# with TUNNEL_PLATFORM=linux, logging to $work/<name>.log; returns once the tunnel's interface
# has its address.
program_start() {
  local ns=$1 program=$2 name=$3
  ip netns exec "$ns" env TUNNEL_PLATFORM=linux "$bin/$program" "$work/$name.conf" \
    >"$work/$name.log" 2>&1 &
  declare -g "pid_$name=$!"
  tunnel_pids+=($!)
  for _ in $(seq 100); do
    ip -n "$ns" addr show dev "$name" 2>/dev/null | grep -q "$(tunnel_of "$ns")/" && return 0
    sleep 0.1
  done
  return 1
}

# program_stop <tunnel name> <signal>: signals the program and waits for it to end.
program_stop() {
  local pid_var="pid_$1"
  kill -s "$2" "${!pid_var}"
  wait "${!pid_var}" || true
}

tunnel_stop_all() {
  local pid
  for pid in "${tunnel_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${tunnel_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  tunnel_pids=()
}

# check <what> <command...>: runs the command; on failure shows its output and every log of the
# run, and exits.
check() {
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok: $what"
    grep -h receiver "$work/check.out" || true
  else
    echo "FAILED: $what"
    cat "$work/check.out"
    for log in "$work"/*.out "$work"/*.log; do [ -f "$log" ] && { echo "== $log"; cat "$log"; }; done
    exit 1
  fi
}

# iperf3_run <from ns> <to address> <server ns> [client options]: iperf3's output.
iperf3_run() {
  local from=$1 to=$2 server_ns=$3
  shift 3
  ip netns exec "$server_ns" iperf3 -s -1 -p 5201 >"$work/iperf-server.out" 2>&1 &
  local server=$!
  for _ in $(seq 50); do
    ip netns exec "$server_ns" ss -ltn | grep -q ':5201 ' && break
    sleep 0.1
  done
  local status=0
  ip netns exec "$from" iperf3 -c "$to" -p 5201 --connect-timeout 3000 "$@" || status=$?
  wait "$server" 2>/dev/null || true
  return $status
}

# transfer_intact <from ns> <to address> <server ns> <MiB>: random bytes over TCP, which must
# arrive as they were sent.
transfer_intact() {
  local from=$1 to=$2 server_ns=$3 mib=$4
  local script
  script="$(dirname "${BASH_SOURCE[0]}")/checked_transfer.py"
  ip netns exec "$server_ns" python3 "$script" serve 5202 >"$work/transfer-server.out" 2>&1 &
  local server=$!
  for _ in $(seq 50); do
    ip netns exec "$server_ns" ss -ltn | grep -q ':5202 ' && break
    sleep 0.1
  done
  local sent
  sent=$(ip netns exec "$from" python3 "$script" send "$to" 5202 $((mib << 20))) ||
    { kill "$server" 2>/dev/null; return 1; }
  wait "$server" || return 1
  echo "sent $sent, received $(cat "$work/transfer-server.out")"
  [ "$sent" = "$(cat "$work/transfer-server.out")" ]
}
