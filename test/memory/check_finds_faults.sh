#!/usr/bin/env bash
# The memory checks must find every fault planted in memory_faults.cpp, or a clean report of the
# add-in proves nothing: the checker run on its object must fail and name each, and the compiler,
# given the add-in's stack limit, must refuse a frame over the limit (and GCC its frame of dynamic
# size too).
#   check_finds_faults.sh CHECKER NM OBJECT STACK_LIMIT [gcc|clang SOURCE CXX [CXX_OPTION...]]
# STACK_LIMIT is the add-in's (QEL_STACK_LIMIT): the bound of its largest entries, and what the
# compiler is told of every frame (-Werror=stack-usage= of GCC, -Wframe-larger-than= of clang).
set -uo pipefail
checker=$1 nm=$2 object=$3 limit=$4

failed=0
output=
expect() {
  if ! grep -qE -- "$1" <<< "$output"; then
    echo "missed: $2 (no line matching '$1')"
    failed=1
  fi
}

output=$("$checker" "$nm" --stack --entry ReadText="$limit" --entry OpenDocument=2048 --entry Noop=2048 "$object")
status=$?
echo "$output"
expect '^fault: .*allocator malloc' "a call of malloc"
expect '^fault: .*allocator free' "a call of free"
expect '^fault: .*operator new' "an operator new"
expect '^fault: .*operator delete' "an operator delete"
expect '^fault: OpenDocument: [0-9]+ bytes of stack, over its limit of 2048' "OpenDocument's helper pushing it over 2 KiB"
expect '^fault: ReadText: a stack frame of dynamic size' "the alloca in ReadText"
if [ "$status" -ne 1 ]; then
  echo "the checker answered $status for an object full of faults, not 1"
  failed=1
fi

if [ $# -ge 7 ]; then
  compiler=$5 source=$6
  shift 6
  refuse=("-Werror=stack-usage=$limit")
  [ "$compiler" = gcc ] || refuse=("-Wframe-larger-than=$limit" -Werror=frame-larger-than)
  output=$("$@" -std=c++17 -O2 -DPLANT_OVERSIZED_FRAME "${refuse[@]}" -c "$source" -o /dev/null 2>&1)
  status=$?
  echo "$output"
  if [ "$compiler" = gcc ]; then
    expect 'stack usage is [0-9]+ bytes' "a frame over the limit, to the compiler"
    expect 'stack usage might be unbounded' "the alloca in ReadText, to the compiler"
  else
    expect 'stack frame size \([0-9]+\) exceeds limit \('"$limit"'\) in .*CloseDocument' "a frame over the limit, to the compiler"
  fi
  if [ "$status" -eq 0 ]; then
    echo "the compiler took the planted frames"
    failed=1
  fi
fi
[ "$failed" -eq 0 ] && echo "every planted fault was found"
exit "$failed"
