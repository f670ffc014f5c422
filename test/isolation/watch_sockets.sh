#!/usr/bin/env bash
# A suite that starts helpers on several threads at once, run under Wine and watched from outside:
# each helper may hold open one socket, its own to Wine's server, and no other. Wine's
# CreateProcess forks while it holds open the socket of the process it is starting, so a process
# started meanwhile on another thread keeps a copy of it; should that start then fail, Wine sees
# its end only when every copy is closed, and CreateProcess waits until the other process ends (a
# pooled helper: up to its idle time of minutes). The add-in starts its processes one at a time;
# this looks at every helper's open descriptors, as the system lists them, while the suite runs.
# Usage: watch_sockets.sh RUNNER PROGRAM ARGUMENT...   (RUNNER: the build's wine-run)
set -u
runner=$1
shift
bin=$(cd "$(dirname "$1")" && pwd) || exit 1
# How Wine shows a helper of this tree's in its process's command line.
helper="Z:${bin//\//\\}\\QELALTF-convert.exe --channel "

"$runner" "$@" &
suite=$!
looks=0
declare -A helpers=() held=()
while kill -0 "$suite" 2>/dev/null; do
  for pid in $(pgrep -f 'QELALTF-convert\.exe --channel'); do
    line=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    [[ "$line" == "$helper"* ]] || continue
    sockets=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -o 'socket:\[[0-9]*\]' | tr '\n' ' ')
    looks=$((looks + 1))
    helpers[$pid]=1
    count=$(wc -w <<<"$sockets")
    [ "$count" -gt 1 ] && held[$pid]="$count sockets open: $sockets"
  done
  sleep 0.1
done
wait "$suite"
status=$?

echo "watch: looked $looks times at $((${#helpers[@]})) helpers while the suite ran"
for pid in "${!held[@]}"; do
  echo "FAIL: helper process $pid held ${held[$pid]}(one is its own; the others are sockets of processes started while it was)"
  status=1
done
if [ "${#helpers[@]}" -lt 10 ]; then
  echo "FAIL: saw ${#helpers[@]} helpers of $bin running (expected the suite's dozens): nothing to judge"
  status=1
fi
exit $status
