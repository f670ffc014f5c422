#!/usr/bin/env bash
# The compiler, given the add-in's stack limit, must refuse both planted frames of memory_faults.cpp:
# one over the limit by itself, and one whose size depends on the call.
#   check_compiler_refuses_faults.sh CXX STACK_FLAG SOURCE
set -uo pipefail
cxx=$1 flag=$2 source=$3

output=$("$cxx" -std=c++17 -O2 -DPLANT_OVERSIZED_FRAME "$flag" -c "$source" -o /dev/null 2>&1)
status=$?
echo "$output"

failed=0
expect() {
  if ! grep -qE -- "$1" <<< "$output"; then
    echo "missed: $2 (no line matching '$1')"
    failed=1
  fi
}
expect 'stack usage is [0-9]+ bytes' "a frame over the limit"
expect 'stack usage might be unbounded' "an alloca"
if [ "$status" -eq 0 ]; then
  echo "the compiler took the planted frames"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "the compiler refused every planted frame"
exit "$failed"
