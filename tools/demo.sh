#!/usr/bin/env bash
# The demonstration load: the simulated processor unit on a pseudo-terminal pair, and tolvex
# sending the sample image to it as COM1. Usage: tools/demo.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
unitsim=$build/tools/unitsim
tolvex=$build/tolvex/tolvex
image=tools/sample/sample.img

report=$(mktemp)
"$unitsim" load --pty --quiet 500 --wait 10000 >"$report" &
unit=$!
trap 'kill "$unit" 2>/dev/null; rm -f "$report"' EXIT

line=
for _ in $(seq 200); do
  line=$(sed -n 's/^line: //p' "$report")
  [[ -n $line ]] && break
  sleep 0.05
done
if [[ -z $line ]]; then
  echo "demo: the simulated unit did not start" >&2
  exit 1
fi

echo "Simulated processor unit on $line; loading $image ($(stat -c %s "$image") bytes) at 4800 baud:"
COM1=$line COM2=none COM3=none COM4=none "$tolvex" "$image"
sender=$?
wait "$unit"
unit_status=$?
echo
echo "The unit reports:"
grep -v '^line: ' "$report" | sed 's/^/  /'
echo "tolvex exit status $sender, unit exit status $unit_status"
exit $((sender != 0 || unit_status != 0))
