#!/usr/bin/env bash
# The memory checks must find every fault planted in memory_faults.cpp, or a clean report of the
# add-in proves nothing: the checker run on its object must fail and name each, and the compiler,
# given the add-in's stack limit, must refuse its frame of dynamic size and a frame over the limit.
#   check_finds_faults.sh CHECKER NM OBJECT STACK_LIMIT [CXX SOURCE]
# STACK_LIMIT is the add-in's (QEL_STACK_LIMIT): the bound of its largest entries, and what the
# compiler is told (-Werror=stack-usage=) of every frame.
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
if [ "$status" -ne 1 ]; then
  echo "the checker answered $status for an object full of faults, not 1"
  failed=1
fi

if [ $# -ge 6 ]; then
  output=$("$5" -std=c++17 -O2 -DPLANT_OVERSIZED_FRAME "-Werror=stack-usage=$limit" -c "$6" -o /dev/null 2>&1)
  status=$?
  echo "$output"
  expect 'stack usage is [0-9]+ bytes' "a frame over the limit, to the compiler"
  expect 'stack usage might be unbounded' "the alloca in ReadText, to the compiler"
  if [ "$status" -eq 0 ]; then
    echo "the compiler took the planted frames"
    failed=1
  fi
fi
[ "$failed" -eq 0 ] && echo "every planted fault was found"
exit "$failed"
