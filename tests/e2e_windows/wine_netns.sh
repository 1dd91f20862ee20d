# shellcheck shell=bash
# A Wine prefix whose server runs inside a network namespace: Wine makes sockets in its server,
# so a Windows program's sockets are in whichever namespace its prefix's server started in. Sourced
# by the Windows end-to-end tests after tests/e2e/netns.sh; the caller sets `prefix` and calls
# wine_netns_stop on exit.

# wireguard-go's interface, of these tests' own: its control socket's name in /var/run/wireguard is
# shared by every namespace, and the Linux end-to-end tests use wgb.
wg_dev() { echo "wgw$netns_suffix"; }

wine_netns_stop() { WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true; }

# wine_netns_start <namespace> <wine-run>: the prefix's server (a persistent one) and its system
# processes, in the namespace.
wine_netns_start() {
  wine_netns_stop  # a server left from a run cut short would be outside the namespace
  mkdir -p "$prefix"
  ip netns exec "$1" env WINEPREFIX="$prefix" /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  ip netns exec "$1" "$2" "$prefix" wineboot </dev/null >/dev/null 2>&1
}

# wine_in_namespace <namespace>: lists the programs running there; true when the server is one.
wine_in_namespace() {
  local pid programs=""
  for pid in $(ip netns pids "$1"); do programs+="$(readlink "/proc/$pid/exe") "; done
  echo "$programs"
  [[ " $programs" =~ /wineserver(64)?\  ]]
}

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
