#!/usr/bin/env bash
# console_signals_under_wine.sh <wine-run> <prefix> <console_signal_probe.exe>
# Wine hands a Linux SIGINT to a program's console control handlers as Ctrl+C: the probe,
# started under Wine, must report it as the interrupt through the registered handler.
set -uo pipefail
wine_run=$1 prefix=$2 probe=$3
output=$(mktemp)
trap 'rm -f "$output"' EXIT

"$wine_run" "$prefix" "$probe" >"$output" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q '^ready' "$output" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$output"; then
  echo "the probe never became ready:"; cat "$output"
  kill "$pid" 2>/dev/null; wait "$pid"
  exit 1
fi
kill -INT "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the probe did not end after SIGINT:"; cat "$output"
  kill -KILL "$pid"; wait "$pid"
  exit 1
fi
wait "$pid"
status=$?
if [[ $status -ne 0 ]] || ! grep -q '^signal interrupt' "$output"; then
  echo "the probe ended with status $status and said:"; cat "$output"
  exit 1
fi
echo "SIGINT arrived as the interrupt"
