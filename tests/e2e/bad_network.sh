#!/bin/bash
# hushlink against a second hushlink or against wireguard-go over a bad network: the impairment
# relay sits in a third namespace between the two ends, which reach each other only through it.
# Six cases: loss with reordering and duplication, lost handshake messages, corruption, an outage,
# a path MTU below the tunnel's outer size, and a replay from an earlier session. Each asserts
# against the relay's own counts of what it did.
#   bad_network.sh <bin folder with hushlink> <impair_relay> <hushlink|wireguard-go> [case ...]
# Exits 77 (skipped) without root, a TUN device or the tools; fails when, as root, the namespaces
# cannot be made.
set -euo pipefail

bin=$1
relay=$2
peer=$3
shift 3
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(loss handshake_loss corruption outage path_mtu replay)
here=$(dirname "$0")
source "$here/netns.sh"
netns_require wireguard-go wg python3 ss ping
[ -x "$relay" ] || { echo "FAILED: no relay at $relay"; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"

# Names of this test's own, apart from the other end-to-end tests' (hl-a-*, hla, wga, ...).
ns_a=hl-bn-a-$netns_suffix
ns_b=hl-bn-b-$netns_suffix
ns_r=hl-bn-r-$netns_suffix
tunnel_a=bnha$netns_suffix
tunnel_b=bnhb$netns_suffix
wg_dev() { echo "bngb$netns_suffix"; }
far_dev() { [ "$peer" = hushlink ] && echo "$tunnel_b" || wg_dev; }
relay_pid=
underlay=4

cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  netns_cleanup
  ip netns del "$ns_r" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for log in "$work"/*.out "$work"/*.log; do [ -f "$log" ] && { echo "== $log"; cat "$log"; }; done
  exit 1
}

# A -- relay -- B: the ends have no route to each other but through the relay's sockets.
bad_network_create() {
  local ns
  for ns in "$ns_a" "$ns_b" "$ns_r"; do
    ip netns add "$ns" || fail "cannot create network namespace $ns as root"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  ip link add "bnva$netns_suffix" netns "$ns_a" type veth peer name "bnra$netns_suffix" netns "$ns_r"
  ip link add "bnvb$netns_suffix" netns "$ns_b" type veth peer name "bnrb$netns_suffix" netns "$ns_r"
  ip -n "$ns_a" addr add 10.201.1.1/24 dev "bnva$netns_suffix"
  ip -n "$ns_a" addr add fd20:1::1/64 dev "bnva$netns_suffix"
  ip -n "$ns_r" addr add 10.201.1.254/24 dev "bnra$netns_suffix"
  ip -n "$ns_r" addr add fd20:1::fe/64 dev "bnra$netns_suffix"
  ip -n "$ns_r" addr add 10.201.2.254/24 dev "bnrb$netns_suffix"
  ip -n "$ns_r" addr add fd20:2::fe/64 dev "bnrb$netns_suffix"
  ip -n "$ns_b" addr add 10.201.2.1/24 dev "bnvb$netns_suffix"
  ip -n "$ns_b" addr add fd20:2::1/64 dev "bnvb$netns_suffix"
  for link in "$ns_a bnva" "$ns_r bnra" "$ns_r bnrb" "$ns_b bnvb"; do
    set -- $link
    ip -n "$1" link set "$2$netns_suffix" up
  done
}

# Where an end reaches the other: the relay's address on its own side (the helpers' endpoint).
underlay_of() {
  local side
  [ "$1" = "$ns_b" ] && side=1 || side=2
  if [ -n "${routed:-}" ]; then  # the far end itself, through the kernel's forwarding
    [ "$1" = "$ns_b" ] && echo 10.201.2.1 || echo 10.201.1.1
    return
  fi
  if [ "$underlay" = 6 ]; then echo "[fd20:$side::fe]"; else echo "10.201.$side.254"; fi
}
# The relay's sockets and the ends behind them, for the underlay's family.
relay_addresses() {
  if [ "$underlay" = 6 ]; then
    echo "[fd20:1::fe]:51820 [fd20:1::1]:51820 [fd20:2::fe]:51820 [fd20:2::1]:51820"
  else
    echo "10.201.1.254:51820 10.201.1.1:51820 10.201.2.254:51820 10.201.2.1:51820"
  fi
}

# relay_start <relay options...>: the relay for this case, from a fixed seed unless one is given.
relay_start() {
  # shellcheck disable=SC2046
  ip netns exec "$ns_r" "$relay" --seed "${seed:-1}" "$@" $(relay_addresses) >"$work/relay.out" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do
    grep -q '^ready' "$work/relay.out" && return 0
    kill -0 "$relay_pid" 2>/dev/null || fail "the relay did not start"
    sleep 0.1
  done
  fail "the relay is not ready"
}

relay_stop() {
  kill -TERM "$relay_pid"
  wait "$relay_pid" || fail "the relay failed"
  relay_pid=
  grep -E '^(a>b|b>a) ' "$work/relay.out" | tail -n 2 >"$work/relay.counts"
  sed 's/^/relay: /' "$work/relay.counts"
}

# relay_snapshot <file>: the counts so far (SIGHUP), the last line of each direction.
relay_snapshot() {
  local lines
  lines=$(grep -c -E '^(a>b|b>a) ' "$work/relay.out" || true)
  kill -HUP "$relay_pid"
  for _ in $(seq 50); do
    [ "$(grep -c -E '^(a>b|b>a) ' "$work/relay.out")" -ge $((lines + 2)) ] && break
    sleep 0.05
  done
  grep -E '^(a>b|b>a) ' "$work/relay.out" | tail -n 2 >"$1"
}

# count <counts file> <a>b|b>a> <key>
count() { sed -n "s/^$2 \(.* \)\?$3=\([0-9]*\).*/\2/p" "$1"; }

# ends_start [tunnel MTU]: hushlink in A; hushlink or wireguard-go in B.
ends_start() {
  local mtu=${1:-}
  write_config "$ns_a" "$tunnel_a" "${mtu:+MTU = $mtu}"
  program_start "$ns_a" hushlink "$tunnel_a" || fail "hushlink did not come up in A"
  if [ "$peer" = hushlink ]; then
    write_config "$ns_b" "$tunnel_b" "${mtu:+MTU = $mtu}"
    program_start "$ns_b" hushlink "$tunnel_b" || fail "hushlink did not come up in B"
  else
    wireguard_go_start "$ns_b"
    [ -z "$mtu" ] || ip -n "$ns_b" link set dev "$(wg_dev)" mtu "$mtu"
  fi
}

# ends_running: neither end has ended (or been restarted) since ends_start.
ends_running() {
  local pid
  for pid in "${tunnel_pids[@]}"; do kill -0 "$pid" || return 1; done
}

rx_packets() { ip netns exec "$1" cat "/sys/class/net/$2/statistics/rx_packets"; }

# receiver_start <ns>: the checked datagram receiver on port 5301; receiver_stop leaves its counts
# in $work/stream.out.
receiver_start() {
  ip netns exec "$1" python3 "$here/checked_datagrams.py" receive 5301 >"$work/stream.out" 2>&1 &
  receiver_pid=$!
  for _ in $(seq 50); do grep -q listening "$work/stream.out" && return 0; sleep 0.05; done
  fail "the datagram receiver did not start"
}
receiver_stop() {
  kill -TERM "$receiver_pid"
  wait "$receiver_pid" || fail "the datagram receiver failed"
  sed -n 's/^received/stream: received/p' "$work/stream.out"
}

# stream <from ns> <to address> <count> <gap seconds> [<bytes>]: checked datagrams to the other
# end; leaves the receiver's counts in $work/stream.out.
stream() {
  receiver_start "$(other_of "$1")"
  ip netns exec "$1" python3 "$here/checked_datagrams.py" send "$2" 5301 "$3" "$4" "${5:-512}"
  sleep 0.5
  receiver_stop
}
stream_count() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$work/stream.out"; }

# expect <what> <command...>: the command must succeed.
expect() {
  local what=$1
  shift
  if "$@" >"$work/expect.out" 2>&1; then
    echo "ok: $what"
  else
    cat "$work/expect.out"
    fail "$what"
  fi
}

# delta <before file> <after file> <a>b|b>a> <key>
delta() { echo $(($(count "$2" "$3" "$4") - $(count "$1" "$3" "$4"))); }

seconds_since() {
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$(date +%s.%N)"
}

# first_reply <from ns> <address> <seconds>: waits for the first ping answer; prints the time.
first_reply() {
  local start
  start=$(date +%s.%N)
  ip netns exec "$1" ping -c 1 -i 0.1 -w "$3" "$2" >/dev/null || return 1
  seconds_since "$start"
}

# positive_both_ways <key...>: each key's final count is above 0 in both directions.
positive_both_ways() {
  local key direction
  for key; do
    for direction in 'a>b' 'b>a'; do
      [ "$(count "$work/relay.counts" "$direction" "$key")" -gt 0 ] || return 1
    done
  done
}

csum_errors() {
  ip netns exec "$1" awk '$1 == "Udp:" || $1 == "Tcp:" { if (!h[$1]++) { for (i = 2; i <= NF; i++) if ($i == "InCsumErrors") c[$1] = i } else s += $c[$1] } END { print s + 0 }' /proc/net/snmp
}

# 1. Loss, reordering and duplication each way: TCP delivers every byte, and the tunnel lets no
# duplicate or replayed datagram through.
case_loss() {
  relay_start --both loss=0.05,reorder=0.01,window=8,duplicate=0.01
  ends_start
  expect "the handshake completes through the loss" first_reply "$ns_a" 10.99.0.2 20
  local started
  started=$(date +%s.%N)
  expect "64 MiB over TCP arrive intact" transfer_intact "$ns_a" 10.99.0.2 "$ns_b" 64
  sed -n 's/^sent/transfer: sent/p' "$work/expect.out"
  echo "transfer: 64 MiB in $(seconds_since "$started")s"
  relay_snapshot "$work/before.counts"
  local rx_before
  rx_before=$(rx_packets "$ns_b" "$(far_dev)")
  stream "$ns_a" 10.99.0.2 5000 0.0005
  relay_snapshot "$work/after.counts"
  local rx_after duplicated lost reordered distinct extra delivered
  rx_after=$(rx_packets "$ns_b" "$(far_dev)")
  duplicated=$(delta "$work/before.counts" "$work/after.counts" 'a>b' duplicated)
  lost=$(delta "$work/before.counts" "$work/after.counts" 'a>b' lost)
  reordered=$(delta "$work/before.counts" "$work/after.counts" 'a>b' reordered)
  # Datagrams of the tunnel's own (keepalives, handshakes) that crossed with the stream.
  extra=$(($(delta "$work/before.counts" "$work/after.counts" 'a>b' received) - 5000))
  distinct=$(stream_count distinct)
  delivered=$((rx_after - rx_before))
  echo "of 5000 datagrams (and $extra of the tunnel's own) the relay lost $lost, reordered" \
    "$reordered and duplicated $duplicated; $distinct arrived; the tunnel delivered $delivered packets"
  expect "the relay duplicated and reordered some of the stream" \
    test "$duplicated" -gt 0 -a "$reordered" -gt 0
  expect "no duplicate reached the receiver" test "$(stream_count duplicates)" = 0
  expect "every datagram the relay did not lose arrived, reordered ones too" \
    test "$distinct" -ge $((5000 - lost)) -a "$distinct" -le $((5000 - lost + extra))
  expect "the tunnel delivered each datagram once (its interface's count)" \
    test "$delivered" -ge "$distinct" -a "$delivered" -le $((distinct + extra))
  tunnel_stop_all
  relay_stop
  expect "the relay lost, reordered and duplicated both ways" \
    positive_both_ways lost reordered duplicated
}

# 2. Handshake messages lost 30% each way, nothing else: each lost message costs one retry of
# the protocol's schedule (5 s, plus up to a third of a second of jitter). Three handshakes, each
# after a restart of both ends.
case_handshake_loss() {
  seed=${handshake_seed:-3} relay_start --both loss=0.3,only=handshake
  local round took lost_messages total=0
  for round in 1 2 3; do
    relay_snapshot "$work/before.counts"
    ends_start
    took=$(first_reply "$ns_a" 10.99.0.2 40) || fail "no handshake within 40 s"
    relay_snapshot "$work/after.counts"
    lost_messages=$(($(delta "$work/before.counts" "$work/after.counts" 'a>b' lost) +
      $(delta "$work/before.counts" "$work/after.counts" 'b>a' lost)))
    total=$((total + lost_messages))
    echo "handshake $round took ${took}s; the relay lost $lost_messages handshake messages"
    expect "handshake $round: one retry of 5 to 5.34 s per lost message" python3 -c "
import sys; took, lost = float(sys.argv[1]), int(sys.argv[2])
sys.exit(not (lost * 5.0 - 0.1 <= took <= lost * 5.34 + 1.0))" "$took" "$lost_messages"
    tunnel_stop_all
  done
  relay_stop
  expect "the seed had the relay lose some handshake messages" test "$total" -gt 0
}

# 3. One datagram in a hundred with one bit flipped, each way, over IPv6: no damaged packet gets
# through the tunnel, the intact ones do, and the tunnel keeps running.
case_corruption() {
  underlay=6
  relay_start --both corrupt=0.01
  ends_start
  expect "the handshake completes" first_reply "$ns_a" 10.99.0.2 20
  local errors_a errors_b corrupted distinct
  errors_a=$(csum_errors "$ns_a")
  errors_b=$(csum_errors "$ns_b")
  relay_snapshot "$work/before.counts"
  stream "$ns_a" 10.99.0.2 10000 0.0002 1024
  relay_snapshot "$work/after.counts"
  corrupted=$(delta "$work/before.counts" "$work/after.counts" 'a>b' corrupted)
  distinct=$(stream_count distinct)
  echo "the relay corrupted $corrupted of 10000 datagrams; $distinct arrived"
  expect "the relay corrupted some of the stream" test "$corrupted" -gt 0
  expect "no corrupted datagram reached the receiver" test "$(stream_count corrupt)" = 0
  expect "every intact datagram arrived" test "$distinct" = $((10000 - corrupted))
  expect "16 MiB over TCP arrive intact" transfer_intact "$ns_a" 10.99.0.2 "$ns_b" 16
  expect "16 MiB the other way arrive intact" transfer_intact "$ns_b" 10.99.0.1 "$ns_a" 16
  expect "no damaged segment reached either end's stack (checksum errors)" \
    test "$(csum_errors "$ns_a") $(csum_errors "$ns_b")" = "$errors_a $errors_b"
  expect "the tunnel keeps running" ip netns exec "$ns_a" ping -c 2 -i 0.2 -W 2 10.99.0.2
  expect "neither end ended" ends_running
  tunnel_stop_all
  relay_stop
  expect "the relay corrupted both ways" positive_both_ways corrupted
  underlay=4
}

# 4. The path gone both ways for 30 s in the middle of a stream of datagrams: the stream resumes
# once the path returns, with no restart of either end.
case_outage() {
  relay_start --both outage=30
  ends_start
  expect "the handshake completes" first_reply "$ns_a" 10.99.0.2 20
  (sleep 1 && kill -USR1 "$relay_pid") &
  local trigger=$!
  stream "$ns_a" 10.99.0.2 1700 0.02 256
  wait "$trigger"
  local ended resumed
  ended=$(sed -n 's/^a>b outage from [0-9.]* to \([0-9.]*\)$/\1/p' "$work/relay.out")
  [ -n "$ended" ] || fail "the relay reported no outage"
  resumed=$(python3 -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):.3f}')" \
    "$(stream_count gap_end)" "$ended")
  echo "the stream was silent for $(stream_count longest_gap)s; it resumed ${resumed}s after the path returned"
  expect "the silence is the outage" python3 -c "
import sys; sys.exit(not 29.9 <= float(sys.argv[1]) <= 31)" "$(stream_count longest_gap)"
  expect "the stream resumed within one handshake retry (5.34 s) of the path's return" \
    python3 -c "import sys; sys.exit(not 0 <= float(sys.argv[1]) <= 5.34)" "$resumed"
  expect "neither end was restarted" ends_running
  expect "the other way works too" ip netns exec "$ns_b" ping -c 2 -i 0.2 -W 2 10.99.0.1
  expect "8 MiB over TCP arrive intact after the outage" transfer_intact "$ns_a" 10.99.0.2 "$ns_b" 8
  tunnel_stop_all
  relay_stop
  expect "the relay dropped datagrams in the outage" test "$(count "$work/relay.counts" 'a>b' outage)" -gt 0
}

# 5. A path MTU of 1400 bytes, below the outer size of the tunnel's 1420-byte packets, over IPv4
# and IPv6. Packets are padded to 16 bytes before sealing (never past the tunnel's MTU), so the
# largest inner packet that passes is the largest multiple of 16 that fits: 1328 bytes over IPv4
# (1400 - 20 - 8 - 32 = 1340), 1312 over IPv6 (1320). Larger ones vanish without a word: nothing
# on the local link changed, so nothing on the host learns of it. With the MTU lowered to what
# fits, a transfer passes.
case_path_mtu() {
  local family largest fits
  for family in 4 6; do
    underlay=$family
    [ "$family" = 4 ] && { largest=1300; fits=1340; } || { largest=1284; fits=1320; }
    relay_start --both mtu=1400
    ends_start
    expect "IPv$family underlay: small packets pass" first_reply "$ns_a" 10.99.0.2 20
    expect "IPv$family underlay: a $((largest + 28))-byte packet passes" \
      ip netns exec "$ns_a" ping -M do -s "$largest" -c 2 -i 0.2 -W 2 10.99.0.2
    relay_snapshot "$work/before.counts"
    expect "IPv$family underlay: a $((largest + 29))-byte packet (padded past the path) is lost" \
      bash -c "! ip netns exec $ns_a ping -M do -s $((largest + 1)) -c 2 -i 0.2 -W 1 10.99.0.2"
    relay_snapshot "$work/after.counts"
    expect "IPv$family underlay: the relay dropped them as too big" \
      test "$(delta "$work/before.counts" "$work/after.counts" 'a>b' too_big)" -ge 2
    if [ "$family" = 4 ]; then
      expect "a TCP connection opens, and its full-sized segments stall" transfer_stalls
    fi
    tunnel_stop_all
    ends_start "$fits"
    expect "IPv$family underlay, MTU $fits: a packet of the whole MTU passes" \
      ip netns exec "$ns_a" ping -M do -s $((fits - 28)) -c 2 -i 0.2 -W 2 10.99.0.2
    expect "IPv$family underlay, MTU $fits: 16 MiB over TCP arrive intact" \
      transfer_intact "$ns_a" 10.99.0.2 "$ns_b" 16
    tunnel_stop_all
    relay_stop
  done
  underlay=4
}

# transfer_stalls: a TCP connection from A to B is established, and 1 MiB does not get through
# in 4 s.
transfer_stalls() {
  ip netns exec "$ns_b" python3 "$here/checked_transfer.py" serve 5202 >"$work/stall-server.out" 2>&1 &
  local server=$!
  for _ in $(seq 50); do ip netns exec "$ns_b" ss -ltn | grep -q ':5202 ' && break; sleep 0.1; done
  ip netns exec "$ns_a" python3 "$here/checked_transfer.py" send 10.99.0.2 5202 $((1 << 20)) \
    >"$work/stall-client.out" 2>&1 &
  local client=$!
  sleep 4
  local stalled=1
  ip netns exec "$ns_a" ss -tn state established | grep -q ':5202 ' || stalled=0
  kill -0 "$client" 2>/dev/null && kill -0 "$server" 2>/dev/null || stalled=0
  kill "$client" "$server" 2>/dev/null || true
  wait "$client" "$server" 2>/dev/null || true
  # The killed sender's socket would go on retransmitting through later tunnels: it goes too.
  # (Earlier transfers' sockets in TIME-WAIT send nothing.)
  ip netns exec "$ns_a" ss -K -tn dst 10.99.0.2 dport = :5202 >/dev/null
  if ip netns exec "$ns_a" ss -tan exclude time-wait dst 10.99.0.2 dport = :5202 | grep -q ':5202 '; then
    echo "the stalled connection's socket remains"
    return 1
  fi
  [ "$stalled" = 1 ]
}

# 6. Datagrams of a session, captured both ways, played again after both ends restarted: before
# the new handshake and after it. Nothing of them reaches either end's stack.
case_replay() {
  relay_start --a2b "capture=$work/a2b.capture" --b2a "capture=$work/b2a.capture"
  ends_start
  expect "the first session carries traffic" first_reply "$ns_a" 10.99.0.2 20
  stream "$ns_a" 10.99.0.2 300 0.002
  expect "and back" ip netns exec "$ns_b" ping -c 3 -i 0.2 -W 2 10.99.0.1
  tunnel_stop_all
  relay_stop
  relay_start --a2b "replay=$work/a2b.capture" --b2a "replay=$work/b2a.capture"
  ends_start
  replay_delivers_nothing "before the new handshake"
  expect "the new session carries traffic" first_reply "$ns_a" 10.99.0.2 20
  replay_delivers_nothing "in the new session"
  expect "the new session still carries traffic" ip netns exec "$ns_b" ping -c 2 -i 0.2 -W 2 10.99.0.1
  tunnel_stop_all
  relay_stop
}

# replay_delivers_nothing <when>: the relay replays its files; neither end's interface delivers a
# packet, and the stream's receiver gets nothing.
replay_delivers_nothing() {
  local rx_a rx_b replays
  receiver_start "$ns_b"
  # Late answers to the pings that set up the session may still be on their way: the counts
  # must first stand still.
  for _ in $(seq 10); do
    rx_a=$(rx_packets "$ns_a" "$tunnel_a")
    rx_b=$(rx_packets "$ns_b" "$(far_dev)")
    sleep 0.5
    [ "$(rx_packets "$ns_a" "$tunnel_a") $(rx_packets "$ns_b" "$(far_dev)")" = "$rx_a $rx_b" ] && break
  done
  replays=$(grep -c ' replayed ' "$work/relay.out" || true)
  kill -USR2 "$relay_pid"
  for _ in $(seq 50); do
    [ "$(grep -c ' replayed ' "$work/relay.out")" -ge $((replays + 2)) ] && break
    sleep 0.1
  done
  sleep 1
  receiver_stop
  grep ' replayed ' "$work/relay.out" | tail -n 2 | sed 's/^/relay: /'
  expect "$1: the relay replayed the first session" \
    test "$(grep ' replayed ' "$work/relay.out" | tail -n 2 | grep -c ' replayed [1-9]')" = 2
  local now
  now="$(rx_packets "$ns_a" "$tunnel_a") $(rx_packets "$ns_b" "$(far_dev)") $(stream_count received)"
  echo "packets delivered by A and B, datagrams received: $rx_a $rx_b 0 before, $now after"
  expect "$1: nothing was delivered" test "$now" = "$rx_a $rx_b 0"
}

# Not a case: the tunnel's rate through the relay with nothing asked of it, and through the
# relay's namespace routing instead (bench/relay-rate).
case_rate() {
  relay_start
  ends_start
  rate_of "through the relay"
  tunnel_stop_all
  relay_stop
  ip netns exec "$ns_r" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ns_a" route add 10.201.2.0/24 via 10.201.1.254
  ip -n "$ns_b" route add 10.201.1.0/24 via 10.201.2.254
  routed=1 ends_start
  rate_of "routed by the kernel instead"
  tunnel_stop_all
}

rate_of() {
  first_reply "$ns_a" 10.99.0.2 20 >/dev/null || fail "no handshake"
  local mbits
  mbits=$(iperf3_run "$ns_a" 10.99.0.2 "$ns_b" -t "${rate_seconds:-10}" -J |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))')
  echo "$1: $mbits Mbit/s"
}

bad_network_create
make_keys
for name in "${cases[@]}"; do
  echo "== $name ($peer)"
  started=$(date +%s)
  "case_$name"
  took=$(($(date +%s) - started))
  echo "== $name took ${took}s"
  [ "$took" -lt 60 ] || fail "$name took ${took}s, a minute or more"
done
echo "bad network ($peer): all cases passed"
