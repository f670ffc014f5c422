#!/usr/bin/env bash
# The stack guard at run time: the add-in loaded in two processes, each reading the guard that the
# load configuration names (seeded_guard). Each process must run with a guard of its own, and
# neither with the value the file holds, which anyone can read.
# Usage: check_seeded_guard.sh RUNNER PROBE ADDIN   (RUNNER: what runs the probe, e.g. wine-run)
set -u
runner=$1 probe=$2 addin=$3

guards=() files=()
for run in first second; do
  line=$("$runner" "$probe" "$addin" | tr -d '\r')
  if ! [[ "$line" =~ ^guard\ (0x[0-9A-F]+)\ file\ (0x[0-9A-F]+)$ ]]; then
    echo "FAIL: the $run process did not tell its stack guard (got [$line]; expected \"guard 0x... file 0x...\")"
    exit 1
  fi
  guards+=("${BASH_REMATCH[1]}") files+=("${BASH_REMATCH[2]}")
done

status=0
for index in 0 1; do
  if [ "${guards[index]}" = "${files[index]}" ]; then
    echo "FAIL: process $((index + 1)) runs with the stack guard the file holds (${files[index]}): nothing seeded it"
    status=1
  fi
done
if [ "${guards[0]}" = "${guards[1]}" ]; then
  echo "FAIL: both processes run with the stack guard ${guards[0]}: it is not seeded apart in each"
  status=1
fi
[ $status -eq 0 ] && echo "PASS: stack guards ${guards[0]} and ${guards[1]}, the file's ${files[0]}"
exit $status
