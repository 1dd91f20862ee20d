#!/usr/bin/env bash
# udp_with_linux_peer.sh <wine-run> <prefix> <udp_peer_probe.exe>
# Datagrams cross between the Windows UDP layer under Wine and a Linux process on loopback: a
# Linux echo answers each; the probe checks every one came back intact, over both families and
# both ways of moving datagrams.
set -uo pipefail
wine_run=$1 prefix=$2 probe=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

failed=0
for family in v4 v6; do
  address=127.0.0.1; [[ $family == v6 ]] && address=::1
  python3 -u -c '
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind((sys.argv[1], 0))
print(s.getsockname()[1], flush=True)
s.settimeout(60)
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
' "$address" >"$work/echo-$family" 2>&1 &
  for _ in $(seq 1 50); do [[ -s $work/echo-$family ]] && break; sleep 0.1; done
  port=$(head -1 "$work/echo-$family")
  for path in overlapped registered-io; do
    if output=$("$wine_run" "$prefix" "$probe" "$port" "$family" "$path" 2>&1) &&
       grep -q "^echoed 1000/1000" <<<"$output"; then
      echo "$family $path: $(head -1 <<<"$output")"
    else
      echo "$family $path failed:"; echo "$output"
      failed=1
    fi
  done
done
exit $failed
