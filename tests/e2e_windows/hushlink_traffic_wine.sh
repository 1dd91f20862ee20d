#!/bin/bash
# hushlink.exe, the shipped program, carries traffic as a whole Windows program under Wine: the
# iphlpapi.dll and fwpuclnt.dll doubles in its prefix's system folder, the wintun.dll double with
# its packet relay beside it, and a Linux wireguard-go as its peer in another network namespace.
# Wine makes sockets in its server, so the prefix's server runs inside hushlink's namespace, and
# the iphlpapi double's Ethernet takes the index of that namespace's real uplink, so that the
# engine's IPv4 socket is bound to it for real. An ICMP echo request written into the adapter
# must come back as the reply of wireguard-go's host; then an interrupt tears the run down.
#   hushlink_traffic_wine.sh <wine-run> <prefix> <iphlpapi double> <Wine's iphlpapi.dll>
#     <fwpuclnt double> <relaying wintun double> <hushlink.exe>
# Exits 77 (skipped) where the machine lacks root, namespaces, a TUN device or the tools.
set -euo pipefail

wine_run=$1 prefix=$2 iphlpapi=$3 wine_iphlpapi=$4 fwpuclnt=$5 wintun=$6 hushlink=$7
here=$(dirname "$0")
source "$here/../e2e/netns.sh"
source "$here/wine_netns.sh"
netns_require wireguard-go wg python3
[ -x /usr/lib/wine/wineserver ] || { echo "SKIPPED: needs Wine (scripts/setup-windows installs it)"; exit 77; }
work=$(mktemp -d)
trap 'wine_netns_stop; netns_cleanup; rm -rf "$work"' EXIT
netns_create
make_keys
uplink=hlv$netns_suffix

export WINEDLLOVERRIDES="iphlpapi=n;fwpuclnt=n"
wine_netns_start "$ns_a" "$wine_run"
system="$prefix/drive_c/windows/system32"
cp "$iphlpapi" "$system/iphlpapi.dll"
cp "$wine_iphlpapi" "$system/iphlpwine.dll"
cp "$fwpuclnt" "$system/fwpuclnt.dll"

mkdir "$work/programs"
cp "$hushlink" "$wintun" "$work/programs/"
# A full tunnel, so that the default-route monitor binds the engine's IPv4 socket to the uplink.
cat >"$work/wg0.conf" <<CONF
[Interface]
PrivateKey = $key_a
ListenPort = 51820
Address = 10.99.0.1/24

[Peer]
PublicKey = $public_b
AllowedIPs = 0.0.0.0/0
Endpoint = 10.200.0.2:51820
CONF
wireguard_go_start "$ns_b"

index=$(ip netns exec "$ns_a" cat "/sys/class/net/$uplink/ifindex")
# Wine refuses IPv6 interface bindings (IPV6_UNICAST_IF, 10022): the uplink offers IPv4 alone.
# Started as a command of its own: a shell function would run in a subshell, which the interrupt
# would reach in Wine's place.
ip netns exec "$ns_a" env IPHLPAPI_DOUBLE_ETHERNET_INDEX="$index" IPHLPAPI_DOUBLE_NO_IPV6_DEFAULT_ROUTE=1 \
  IPHLPAPI_DOUBLE_STATE="$(windows_path "$work/iphlpapi.state")" \
  IPHLPAPI_DOUBLE_FOUND="$(windows_path "$work/iphlpapi.found")" \
  FWPUCLNT_DOUBLE_STATE="$(windows_path "$work/fwpuclnt.state")" \
  WINTUN_DOUBLE_RECORD="$(windows_path "$work/wintun.record")" \
  WINTUN_DOUBLE_RELAY="$(windows_path "$work/relay")" \
  "$wine_run" "$prefix" "$work/programs/hushlink.exe" "$(windows_path "$work/wg0.conf")" \
  </dev/null >"$work/hushlink.log" 2>&1 &
hushlink_pid=$!

started() {
  for _ in $(seq 600); do
    grep -qs 'Startup complete' "$work/hushlink.log" && return 0
    kill -0 "$hushlink_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
check "hushlink.exe reaches \"Startup complete\" in the namespace" started
check "the Wine prefix's server runs in hushlink's namespace" wine_in_namespace "$ns_a"
check "the engine's IPv4 socket is bound to the uplink ($uplink, index $index)" \
  grep -q "Binding v4 socket to interface $index (blackhole=false)" "$work/hushlink.log"
relay_port=$(tr -d '\r\n' <"$work/relay")
check "the adapter's session has its relay ($relay_port)" grep -Eqx '[0-9]+' <<<"$relay_port"
check "an echo request written into the adapter comes back as the reply of wireguard-go's host" \
  ip netns exec "$ns_a" python3 "$here/tunnel_host.py" ping "$relay_port" 10.99.0.1 10.99.0.2
check "wireguard-go lists a handshake with hushlink at its outer address" \
  bash -c "ip netns exec $ns_b wg show $(wg_dev "$ns_b") dump | grep -F 10.200.0.1:51820 |
           awk '\$5 > 0 { found = 1 } END { exit !found }'"

stopped() {
  kill -INT "$hushlink_pid"
  for _ in $(seq 200); do
    kill -0 "$hushlink_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$hushlink_pid" 2>/dev/null && { kill -KILL "$hushlink_pid"; echo "still running 20 s after the interrupt"; }
  wait "$hushlink_pid"
}
check "hushlink.exe ends with status 0 on the interrupt" stopped
check "it logged the interrupt and shut down" bash -c "grep -q ' Signal interrupt received\$' '$work/hushlink.log' &&
  tail -n 1 '$work/hushlink.log' | grep -q ' Shutting down\$'"
check "the adapter's session and the adapter were closed" bash -c "tr -d '\r' <'$work/wintun.record' |
  tail -n 2 | tr '\n' ' ' | grep -qx 'WintunEndSession WintunCloseAdapter '"
check "the iphlpapi double is as hushlink found it" diff "$work/iphlpapi.found" "$work/iphlpapi.state"
check "the fwpuclnt double keeps nothing" bash -c "cat '$work/fwpuclnt.state'
  [ \"\$(cat '$work/fwpuclnt.state')\" = 'memory outstanding=0' ]"
echo "hushlink.exe under Wine carried an echo to wireguard-go's host and back, and tore down"
