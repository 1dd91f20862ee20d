#!/bin/bash
# The relay refuses a bad command line before it binds anything: status 2 and its reason.
#   refuses_bad_options.sh <impair_relay>
set -uo pipefail
relay=$1
addresses=(127.0.0.1:1 127.0.0.1:2 127.0.0.1:3 127.0.0.1:4)
failed=0
refused() {
  local message=$1
  shift
  local out status
  out=$("$relay" "$@" 2>&1)
  status=$?
  if [ "$status" = 2 ] && [ "$out" = "impair_relay: $message" ]; then
    echo "ok: $message"
  else
    echo "FAILED: $* gave status $status and \"$out\", not \"impair_relay: $message\""
    failed=1
  fi
}
refused "--a2b: window 0 is refused: a reordered datagram needs a later one to overtake it" \
  --a2b reorder=0.1,window=0 "${addresses[@]}"
refused "--both: loss 2 is out of range (0 to 1)" --both loss=2 "${addresses[@]}"
refused "--b2a: jitter is above the delay: datagrams would leave before they arrived" \
  --b2a delay=5,jitter=6 "${addresses[@]}"
refused "expected LOCAL_A PEER_A LOCAL_B PEER_B, got 2 addresses" 127.0.0.1:1 127.0.0.1:2
exit "$failed"
