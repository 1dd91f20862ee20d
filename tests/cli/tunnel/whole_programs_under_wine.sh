#!/usr/bin/env bash
# hushlink.exe and corelink.exe as whole Windows programs under Wine, in a prefix of the test's own
# whose system folder holds the iphlpapi.dll and fwpuclnt.dll doubles in place of Wine's, with the
# wintun.dll and wireguard.dll doubles beside the programs. Each program runs its whole sequence to
# "Startup complete", is interrupted by a Linux SIGINT (which Wine hands to its console handler as
# Ctrl+C) and tears down; after that the doubles' machines are as the program found them. Test
# builds of the same programs with the simulated machine run the same file on a machine like the
# doubles' and record the same calls; then a route change and an interface change, raised by each
# machine, reach the monitors; corelink's driver buffer is tunnelconf's; the addon's tracker runs
# on the iphlpapi double; and every call of the clean runs fails once at its first and once at its
# second use.
#   whole_programs_under_wine.sh <wine-run> <prefix> <work folder> <iphlpapi double>
#     <Wine's iphlpapi.dll> <fwpuclnt double> <wintun double> <wireguard double>
#     <hushlink.exe> <corelink.exe> <configuration> <driver_configuration_of.exe>
#     <hushlink_on_sim.exe> <corelink_on_sim.exe> <Windows node.exe> <wardhook.node>
set -uo pipefail
wine_run=$1 prefix=$2 work=$3 iphlpapi=$4 wine_iphlpapi=$5 fwpuclnt=$6 wintun=$7 wireguard=$8
hushlink=$9 corelink=${10} configuration=${11} driver_configuration_of=${12}
hushlink_on_sim=${13} corelink_on_sim=${14} node=${15} wardhook=${16}

export WINEDLLOVERRIDES="iphlpapi=n;fwpuclnt=n"
mkdir -p "$prefix"
[ -f "$prefix/system.reg" ] || "$wine_run" "$prefix" wineboot </dev/null >/dev/null 2>&1
system="$prefix/drive_c/windows/system32"
cp "$iphlpapi" "$system/iphlpapi.dll"
cp "$wine_iphlpapi" "$system/iphlpwine.dll"
cp "$fwpuclnt" "$system/fwpuclnt.dll"
# One session for every run, started without the caller's pipes, ended on the way out.
WINEPREFIX=$prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null' EXIT
"$wine_run" "$prefix" wineboot </dev/null >/dev/null 2>&1

rm -rf "$work" && mkdir -p "$work/programs"
cp "$hushlink" "$corelink" "$wintun" "$wireguard" "$work/programs/"
cp "$configuration" "$work/wg0.conf"

# The double's Ethernet takes the index of this host's interface with the default route, so that
# the engine's sockets can be bound to it for real (loopback where there is none).
uplink=$(ip -o route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1); exit}')
export IPHLPAPI_DOUBLE_ETHERNET_INDEX=$(cat "/sys/class/net/${uplink:-lo}/ifindex")
# Wine refuses to bind a socket's IPv6 sends to an interface (IPV6_UNICAST_IF, 10022), which
# would end hushlink's run: the uplink offers IPv4 alone.
export IPHLPAPI_DOUBLE_NO_IPV6_DEFAULT_ROUTE=1

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

failures=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

# Runs one program (with the faults the environment's *_DOUBLE_FAULTS give) until it ends by
# itself, or to "Startup complete", then runs $while_running if set and interrupts it; its files
# land in $work/<case>/.
# The program is $work/programs/<program>.exe, or the file given third.
run_case() {
  local program=$1 out=$work/$2 executable=${3:-$work/programs/$1.exe}
  mkdir -p "$out"
  IPHLPAPI_DOUBLE_REQUESTS=${while_running:+$(windows_path "$out/requests")} \
  IPHLPAPI_DOUBLE_RECORD=$(windows_path "$out/iphlpapi.record") \
  IPHLPAPI_DOUBLE_STATE=$(windows_path "$out/iphlpapi.state") \
  IPHLPAPI_DOUBLE_FOUND=$(windows_path "$out/iphlpapi.found") \
  FWPUCLNT_DOUBLE_RECORD=$(windows_path "$out/fwpuclnt.record") \
  FWPUCLNT_DOUBLE_STATE=$(windows_path "$out/fwpuclnt.state") \
  WIREGUARD_DOUBLE_RECORD=$(windows_path "$out/wireguard.record") \
  WINTUN_DOUBLE_RECORD=$(windows_path "$out/wintun.record") \
    "$wine_run" "$prefix" "$executable" "$(windows_path "$work/${configuration_name:-wg0}.conf")" \
    </dev/null >"$out/log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -qs 'Startup complete' "$out/log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -qs 'Startup complete' "$out/log" && kill -0 "$pid" 2>/dev/null; then
    [ -f "$out/iphlpapi.state" ] && cp "$out/iphlpapi.state" "$out/iphlpapi.running"
    [ -f "$out/fwpuclnt.state" ] && cp "$out/fwpuclnt.state" "$out/fwpuclnt.running"
    "${while_running:-true}" "$2"
    kill -INT "$pid"
  fi
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$2" "still running 20 s after its start or its interrupt"; kill -KILL "$pid"
  fi
  wait "$pid"
  local status=$?
  # Now and then (once in some hundred starts on a busy machine) Wine ends a start with status 1
  # before the program wrote anything; such a start is made again, once, and said so.
  if [ "$status" -eq 1 ] && [ ! -s "$out/log" ] && [ -z "${retrying:-}" ]; then
    echo "note: $2: Wine started nothing (status 1, no output); starting it again"
    retrying=1 run_case "$@"
    return
  fi
  [ "$status" -eq 0 ] || fail "$2" "exit status $status"
}

# While it ran, the tunnel's adapter held the configuration's addresses, routes, MTU, metric and
# DNS, and the firewall's dynamic session its permit filters.
check_running() {
  local program=$1 out=$work/$1 tunnel
  [ -f "$out/iphlpapi.running" ] || { fail "$program" "never reached \"Startup complete\""; return; }
  tunnel=$(awk '$1 == "adapter" && $2 !~ /^0006/ {print $2}' "$out/iphlpapi.running")
  [ -n "$tunnel" ] || { fail "$program" "no tunnel adapter joined the network"; return; }
  local expected=(
    "interface $tunnel ipv4 mtu 1380 metric 0" "interface $tunnel ipv6 mtu 1380 metric 0"
    "address $tunnel 10.8.0.2/24" "address $tunnel fd08::2/64"
    "route $tunnel 0.0.0.0/0 via 0.0.0.0 metric 0" "route $tunnel ::/0 via :: metric 0"
    "dns $tunnel ipv4 10.8.0.1|corp.example")
  for line in "${expected[@]}"; do
    grep -qF "$line" "$out/iphlpapi.running" || fail "$program" "running without \"$line\""
  done
  [ "$(grep -c '^filter ' "$out/fwpuclnt.running")" -eq 4 ] ||
    fail "$program" "not four permit filters: $(cat "$out/fwpuclnt.running")"
  local registered cancelled
  registered=$(grep -c '^Notify' "$out/iphlpapi.record")
  cancelled=$(grep -c '^CancelMibChangeNotify2' "$out/iphlpapi.record")
  [ "$registered" -gt 0 ] && [ "$registered" -eq "$cancelled" ] ||
    fail "$program" "$registered notifications registered, $cancelled cancelled"
}

# A run that ends by itself just after "Startup complete" may take the interrupt, which run_case
# sends on seeing that line, while it shuts down: then the interrupt's line follows.
interrupted_before_shutdown() {
  awk '/ Signal interrupt received$/ {signal = 1}
       / Shutting down$/ {found = 1; before = signal; exit}
       END {exit !(found && before)}' "$1"
}

check_teardown() {
  local program=$1 out=$work/$1
  grep -v ' Signal interrupt received$' "$out/log" | tail -n 1 | grep -q ' Shutting down$' ||
    fail "$program" "does not end shutting down"
  cmp -s "$out/iphlpapi.found" "$out/iphlpapi.state" ||
    fail "$program" "the iphlpapi double is not as found: $(diff "$out/iphlpapi.found" "$out/iphlpapi.state")"
  # No state: the run ended before its firewall. A failed FwpmEngineClose0 leaves the dynamic
  # session to the end of the process, which takes it on Windows but which the double does not
  # see (the program leaves with TerminateProcess): then that session must be all that is left.
  local wfp
  wfp=$(cat "$out/fwpuclnt.state" 2>/dev/null || echo "memory outstanding=0")
  if [[ $program == *-FwpmEngineClose0-* ]] && grep -q '^session 1 .* flags=0x1 ' <<<"$wfp"; then
    wfp=$(grep -v -e '^session 1 ' -e ' owner=1$' -e '^  condition ' <<<"$wfp")
  fi
  [ "$wfp" = "memory outstanding=0" ] || fail "$program" "the fwpuclnt double keeps: $wfp"
}

for program in hushlink corelink; do
  run_case "$program" "$program"
  check_running "$program"
  grep -q ' Signal interrupt received$' "$work/$program/log" || fail "$program" "no interrupt line"
  check_teardown "$program"
done
# The program built with the simulated machine, on a machine like the doubles' (the Ethernet at the
# same index, with IPv4 alone), with the real program's path: its record of each library.
run_on_sim() {
  local program=$1 executable=$2 out=$work/$1-on-sim${3:+-$3}
  mkdir -p "$out"
  cat >"$out/scenario" <<SCENARIO
uplink $IPHLPAPI_DOUBLE_ETHERNET_INDEX ipv4-only
executable $(windows_path "$work/programs/$program.exe")
record iphlpapi $(windows_path "$out/iphlpapi.record")
record fwpuclnt $(windows_path "$out/fwpuclnt.record")
requests $(windows_path "$out/requests")
${scenario_extra:-}
SCENARIO
  TUNNEL_PLATFORM="sim:$(windows_path "$out/scenario")" run_case "$program" "${out#"$work/"}" \
    "$executable"
}

# Keys made at random in a run are named by their order of first appearance.
same_keys() { perl -pe 's/\{([0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})\}/"{key-".($k{$1}||=++$n)."}"/ge' "$1"; }

# The two records of a library: every call alike, and the writes in the same order. The monitors'
# reads run on tasks of their own, which interleave with the other family's set-up differently
# from run to run; the writes are put in order by the watcher's set-up lock.
compare_records() {
  local program=$1 library=$2 real=$work/$1/$2.record sim=$work/${1%%-*}-on-sim${1#"${1%%-*}"}/$2.record
  [ -s "$sim" ] || { fail "$program" "no $library record on the simulated machine"; return; }
  diff <(same_keys "$real" | sort) <(same_keys "$sim" | sort) >"$work/$program-$library.diff" ||
    fail "$program" "the $library calls differ from the simulated machine's: $(cat "$work/$program-$library.diff")"
  local writes='^(Create|Delete|Set|Notify|Cancel|Fwpm)'
  diff <(same_keys "$real" | grep -E "$writes") <(same_keys "$sim" | grep -E "$writes") \
    >"$work/$program-$library-writes.diff" ||
    fail "$program" "the $library writes come in another order than on the simulated machine: $(cat "$work/$program-$library-writes.diff")"
}

run_on_sim hushlink "$hushlink_on_sim"
run_on_sim corelink "$corelink_on_sim"
for program in hushlink corelink; do
  for library in iphlpapi fwpuclnt; do compare_records "$program" "$library"; done
done

# Waits up to 10 s for a line of `file` that holds `text`.
await_line() {
  for _ in $(seq 1 100); do
    grep -qsF -- "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

# A change the system notifies while the program runs reaches its monitor. hushlink: the uplink's
# IPv4 default route goes, and the default-route monitor binds the engine's IPv4 socket to no
# interface, once the burst of changes has been quiet for 150 ms (the simulated machine's clock is
# moved on for that). corelink, with no MTU in its configuration: the uplink's link MTU changes,
# and the MTU monitor gives the tunnel's IPv4 interface that MTU less the tunnel's overhead.
route_goes() {
  # First the set-up's own changes settle: the IPv6 interface's DNS is its last step.
  await_line "$work/$1/iphlpapi.record" "flags=0x7" || fail "$1" "the IPv6 set-up never ended"
  echo "advance 200" >>"$work/$1/requests"
  sleep 0.5
  ! grep -q "v4 socket to interface 0 (blackhole=true)" "$work/$1/log" ||
    fail "$1" "the IPv4 socket was unbound before the route went"
  echo "remove-default-route ipv4" >>"$work/$1/requests"
  sleep 0.3  # the notification is handled before the simulated clock moves
  echo "advance 200" >>"$work/$1/requests"
  await_line "$work/$1/log" "Binding v4 socket to interface 0 (blackhole=true)" ||
    fail "$1" "the default-route monitor did not follow the route's removal"
}
link_mtu_changes() {
  echo "link-mtu 1400" >>"$work/$1/requests"
  await_line "$work/$1/iphlpapi.record" "SetIpInterfaceEntry family=ipv4 luid=0035" &&
    await_line "$work/$1/iphlpapi.record" "mtu=1320" ||
    fail "$1" "the MTU monitor did not follow the uplink's MTU"
}
grep -v '^MTU' "$work/wg0.conf" >"$work/automatic-mtu.conf"
while_running=route_goes run_case hushlink hushlink-route
while_running=route_goes run_on_sim hushlink "$hushlink_on_sim" route
while_running=link_mtu_changes configuration_name=automatic-mtu run_case corelink corelink-mtu
while_running=link_mtu_changes configuration_name=automatic-mtu run_on_sim corelink \
  "$corelink_on_sim" mtu
for library in iphlpapi fwpuclnt; do
  compare_records hushlink-route "$library"
  compare_records corelink-mtu "$library"
done
# The uplink's route went by the test's own hand, not the program's.
sed -i '/^route 0006[0-9A-F]* 0\.0\.0\.0\/0 /d' "$work/hushlink-route/iphlpapi.found"
check_teardown hushlink-route
check_teardown corelink-mtu

# corelink handed the driver, byte for byte, the buffer tunnelconf builds for the same file, and
# the driver's logger reached the run's log in the program's line format.
built=$("$wine_run" "$prefix" "$driver_configuration_of" "$(windows_path "$work/wg0.conf")" \
  </dev/null | tr -d '\r')
given=$(tr -d '\r' <"$work/corelink/wireguard.record" | sed -n 's/^WireGuardSetConfiguration //p')
[ -n "$built" ] && [ "$built" = "$given" ] ||
  fail corelink "the driver was given \"$given\", tunnelconf builds \"$built\""
grep -Eq '^\[wg0\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Created adapter wg0$' \
  "$work/corelink/log" || fail corelink "the driver's log line is not in the run's log"
# The addon's default-interface tracker, in the Windows node.exe, on the iphlpapi double (in a
# prefix of its own set to Windows 10, which node.exe needs): it finds the double's Ethernet as
# both interfaces, and the removal of the Ethernet's IPv4 default route, notified by the double,
# brings a new pass, which finds no best interface any more. No ndisapi.dll is in that prefix, so
# the first pass stops at the packet filter kit.
check_addon_tracker() {
  local node_prefix=$work/../wine-node out=$work/addon
  mkdir -p "$out"
  if [ ! -f "$node_prefix/.windows-10" ]; then
    "$wine_run" "$node_prefix" winecfg -v win10 </dev/null >/dev/null 2>&1
    touch "$node_prefix/.windows-10"
  fi
  cp "$iphlpapi" "$node_prefix/drive_c/windows/system32/iphlpapi.dll"
  cp "$wine_iphlpapi" "$node_prefix/drive_c/windows/system32/iphlpwine.dll"
  cat >"$out/tracker.js" <<'SCRIPT'
const w = require(process.env.WARDHOOK);
w.setKillSwitch(true);
w.start();
process.stdout.write('> started\n');
setTimeout(() => { w.stop(); process.exit(0); }, 4000);
SCRIPT
  WARDHOOK=$(windows_path "$wardhook") IPHLPAPI_DOUBLE_REQUESTS=$(windows_path "$out/requests") \
    "$wine_run" "$node_prefix" "$node" "$(windows_path "$out/tracker.js")" </dev/null \
    >"$out/log" 2>&1 &
  local pid=$!
  await_line "$out/log" "> started" || fail addon "node.exe never started the addon: $(cat "$out/log")"
  local ethernet
  ethernet=$(printf '{%08X-0000-4000-8000-000000000000}' "$IPHLPAPI_DOUBLE_ETHERNET_INDEX")
  grep -qF "  Default interface $ethernet | 192.168.1.10" "$out/log" || fail addon "the tracker did not find the double's Ethernet: $(cat "$out/log")"
  echo "remove-default-route ipv4" >>"$out/requests"
  wait "$pid" || fail addon "node.exe ended with status $?"
  # After the change: a pass of its own, which finds no route to the internet any more.
  # (The addon's lines are a text stream's: they end in a carriage return and a line feed.)
  tr -d '\r' <"$out/log" | sed -n '/^> started$/,$p' >"$out/after"
  grep -qx "update_internet_interfaces" "$out/after" &&
    grep -q "^reinit_filters failed: GetBestInterfaceEx failed" "$out/after" ||
    fail addon "the route change did not reach the tracker: $(cat "$out/log")"
  WINEPREFIX=$node_prefix /usr/lib/wine/wineserver -k 2>/dev/null
}
if [ -f "$node" ]; then
  check_addon_tracker
else
  echo "skipped: the addon's tracker on the double needs the Windows node.exe ($node)"
fi

if [ "$failures" -ne 0 ]; then
  for program in hushlink corelink; do echo "== $program log"; cat "$work/$program/log"; done
  exit 1
fi
echo "both programs started, were interrupted and left the doubles as found"

# The fault sweep: every call the clean run made of either system library and of its driver
# library fails at its first and at its second use (access denied). The run ends, by itself or at
# the interrupt, with the doubles as found; a run that ended by itself logged the failure.
started_anyway=()
differing=()
on_sim() { if [ "$1" = hushlink ]; then echo "$hushlink_on_sim"; else echo "$corelink_on_sim"; fi; }
# A run's lines that report a failure, without their time stamps.
failure_lines() { tr -d '\r' <"$1" | grep 'Access is denied' | sed 's/^\[wg0\] [0-9/]* [0-9:]* //'; }
declare -A driver=([hushlink]=wintun [corelink]=wireguard)
for program in hushlink corelink; do
  for library in iphlpapi fwpuclnt "${driver[$program]}"; do
    # (The driver doubles write their records as text: their lines end in a carriage return too.)
    functions=$(tr -d '\r' <"$work/$program/$library.record" | awk '{print $1}' | sort -u |
                grep -v -x -e FreeMibTable -e FwpmFreeMemory0)
    variable=$(tr '[:lower:]' '[:upper:]' <<<"$library")_DOUBLE_FAULTS
    for function in $functions; do
      for nth in 1 2; do
        name="$program-$function-$nth"
        export "$variable=$function:$nth:5"
        run_case "$program" "$name"
        unset "$variable"
        check_teardown "$name"
        if interrupted_before_shutdown "$work/$name/log"; then
          started_anyway+=("$name")
        elif ! grep -q 'Access is denied\.' "$work/$name/log"; then
          fail "$name" "ended without a failure line: $(cat "$work/$name/log")"
        fi
        # The same fault on the simulated machine: the same failure lines.
        scenario_extra="fail $function 5 $nth" run_on_sim "$program" "$(on_sim "$program")" \
          "$function-$nth"
        diff <(failure_lines "$work/$name/log") \
          <(failure_lines "$work/$program-on-sim-$function-$nth/log") >"$work/$name.diff" ||
          differing+=("$name: $(tr '\n' ' ' <"$work/$name.diff")")
      done
    done
  done
done
echo "fault sweep: $(find "$work" -mindepth 1 -maxdepth 1 -type d -name '*-*-[12]' ! -name '*-on-sim-*' |
                      wc -l) runs on the doubles, each again on the simulated machine;" \
     "these absorbed their fault and ran until the interrupt: ${started_anyway[*]:-none}"
for difference in "${differing[@]}"; do fail sweep "the simulated machine logs otherwise: $difference"; done
[ "$failures" -eq 0 ] || exit 1
