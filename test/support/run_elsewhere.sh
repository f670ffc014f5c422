#!/usr/bin/env bash
# Runs a program that loads the add-in the way a host application installed apart from it does:
# the program alone in one folder, the add-in with its conversion library in another, and the
# working folder a third. The loader must find the conversion library beside the add-in.
# Usage: run_elsewhere.sh PROGRAM ADDIN QELTEXT WORK RUNNER [ARGS...]
#   The program runs as: RUNNER WORK/program/PROGRAM --addin WORK/addin/ADDIN ARGS...
#   RUNNER  what runs the program, e.g. a build tree's wine-run; empty natively
set -u
program=$1 addin=$2 qeltext=$3 work=$4 runner=$5
shift 5
rm -rf "$work" && mkdir -p "$work/program" "$work/addin" "$work/working" || exit 1
cp "$program" "$work/program/" && cp "$addin" "$qeltext" "$work/addin/" || exit 1
cd "$work/working" || exit 1
[ -z "$runner" ] && export TMPDIR="$work/working"
# shellcheck disable=SC2086
exec $runner "$work/program/$(basename "$program")" --addin "$work/addin/$(basename "$addin")" "$@"
