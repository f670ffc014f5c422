#!/usr/bin/env bash
# The fuzz corpus through the add-in of several build trees, natively and under Wine: every input
# must keep to what a host must be told in each tree, and every tree must tell the host the same
# for every input (the same text, the same reasons). Each tree's lines are kept in OUT_DIR.
#   compare_replays.sh OUT_DIR TREE... -- CORPUS_FOLDER...
# A tree with a wine-run runs its qelaltf_replay.exe under Wine (and its wineserver is ended
# afterwards); any other runs bin/qelaltf_replay natively.
set -uo pipefail
out=$1
shift
trees=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do trees+=("$1"); shift; done
[ $# -gt 0 ] && shift
corpora=("$@")
[ ${#trees[@]} -ge 2 ] && [ ${#corpora[@]} -ge 1 ] || { echo "usage: $0 OUT_DIR TREE TREE... -- CORPUS..."; exit 2; }
rm -rf "$out" && mkdir -p "$out" || exit 2

status=0
for tree in "${trees[@]}"; do
  name=$(basename "$tree")
  if [ -x "$tree/wine-run" ]; then
    "$tree/wine-run" "$tree/bin/qelaltf_replay.exe" "${corpora[@]}" >"$out/$name.txt" 2>"$out/$name.err"
    rc=$?
    "$tree/wine-run" --stop
  else
    "$tree/bin/qelaltf_replay" "${corpora[@]}" >"$out/$name.txt" 2>"$out/$name.err"
    rc=$?
  fi
  # Wine ends a program's lines with CRLF.
  sed -i 's/\r$//' "$out/$name.txt"
  if [ "$rc" -ne 0 ]; then
    echo "replay in $tree exited $rc: $(tail -n 1 "$out/$name.err")"
    grep -B1 '^  broken:' "$out/$name.txt" | head -n 20
    status=1
  fi
done

reference=$(basename "${trees[0]}")
inputs=$(grep -vc '^  ' "$out/$reference.txt")
differing=0
for tree in "${trees[@]:1}"; do
  name=$(basename "$tree")
  if ! diff "$out/$reference.txt" "$out/$name.txt" >"$out/$name.diff"; then
    count=$(grep -c '^<' "$out/$name.diff")
    differing=$((differing + count))
    echo "$name tells the host otherwise than $reference for $count inputs ($out/$name.diff):"
    head -n 12 "$out/$name.diff"
    status=1
  fi
done
names=$(for tree in "${trees[@]}"; do basename "$tree"; done | paste -sd, - | sed 's/,/, /g')
echo "replay: $inputs inputs through ${#trees[@]} builds ($names): $((inputs - differing)) told alike in all, $differing not"
exit "$status"
