#!/bin/bash
# hushlink's obfuscation values, each checked where it acts, against ends that do not share
# hushlink's reading of them: a listener that measures hushlink's first handshake attempt (junk
# count and sizes, the initiation's prefix length and header), then an engine configured by
# hand with its own junk values and hushlink's prefix lengths and headers, across which the
# handshake and traffic need the response's prefix and header and the transport header.
#   obfuscation_fields.sh <bin folder with hushlink> <engine_peer binary>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

bin=$1
engine_peer=$2
source "$(dirname "$0")/netns.sh"
netns_require wg ping ss python3
work=$(mktemp -d)
chmod 755 "$work"
trap 'netns_cleanup; rm -rf "$work"' EXIT
netns_create
make_keys

# Distinct values, so that any two of them mixed up change what is measured.
jc=3 jmin=41 jmax=97 s1=23 s2=57 h1=381920 h2=572011 h3=660013 h4=771117

# first_attempt <s1> <h1>: receives on the peer's underlay address until an initiation (s1
# prefix bytes, then h1 in little-endian order) has come and half a second has passed; prints the
# sizes of the other datagrams, one per line.
first_attempt() {
  ip netns exec "$ns_b" python3 - "$1" "$2" >"$work/attempt.out" 2>&1 <<'PY' &
import socket, struct, sys, time
s1, h1 = int(sys.argv[1]), int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("10.200.0.2", 51820))
sock.settimeout(0.1)
print("listening", flush=True)
others, initiation_at = [], None
deadline = time.monotonic() + 20
while time.monotonic() < deadline and (initiation_at is None or time.monotonic() < initiation_at + 0.5):
    try:
        data = sock.recv(65536)
    except socket.timeout:
        continue
    if initiation_at is None and len(data) == s1 + 148 and struct.unpack_from("<I", data, s1)[0] == h1:
        initiation_at = time.monotonic()
    else:
        others.append(len(data))
print("initiation" if initiation_at is not None else "no initiation")
for size in others:
    print(size)
PY
  listener=$!
  for _ in $(seq 50); do grep -q listening "$work/attempt.out" 2>/dev/null && break; sleep 0.1; done
}

# junk_as_configured: the attempt had the initiation and exactly jc junk datagrams of jmin to jmax
# bytes.
junk_as_configured() {
  cat "$work/attempt.out"
  grep -qx initiation "$work/attempt.out" &&
    [ "$(grep -cE '^[0-9]+$' "$work/attempt.out")" = "$jc" ] &&
    awk -v low="$jmin" -v high="$jmax" '/^[0-9]+$/ && ($1 < low || $1 > high) { bad = 1 }
      END { exit bad }' "$work/attempt.out"
}

write_config "$ns_a" hla "Jc = $jc
Jmin = $jmin
Jmax = $jmax
S1 = $s1
S2 = $s2
H1 = $h1
H2 = $h2
H3 = $h3
H4 = $h4"
first_attempt "$s1" "$h1"
program_start "$ns_a" hushlink hla
ip netns exec "$ns_a" ping -c 1 -W 1 10.99.0.2 >/dev/null 2>&1 || true
wait "$listener" || true
check "hushlink's first attempt: $jc junk datagrams of $jmin to $jmax bytes, the initiation after $s1 bytes under header $h1" \
  junk_as_configured

# The other end takes the values as set lines, with junk of its own.
engine_start "$engine_peer" "$ns_b" "jc=2
jmin=150
jmax=170
s1=$s1
s2=$s2
h1=$h1
h2=$h2
h3=$h3
h4=$h4"
check "hushlink and an engine configured by hand: handshake and ping" \
  ip netns exec "$ns_a" ping -c 1 -w 20 10.99.0.2
check "and a few more packets both ways" ip netns exec "$ns_b" ping -c 3 -i 0.2 -W 3 10.99.0.1
program_stop hla INT
echo "obfuscation values on the wire: all checks passed"
