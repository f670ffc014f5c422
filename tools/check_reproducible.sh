#!/usr/bin/env bash
# Builds the release twice from two copies of the sources in folders with different absolute
# paths, signed both times with one throwaway certificate, and compares the results byte for byte:
# every zip, the SHA256SUMS beside them, and every file of every zip (the binaries and their PDBs
# in the symbol store, whose keys are their stamps, the documents, the source zip's files), so that
# a difference is named by its file. The same sources must
# give the same release wherever they are built.
# Usage: tools/check_reproducible.sh ARCH:PRESET...   (make reproducible passes DIST_ARCHES)
#   WORK_DIR=DIR keeps the two builds in DIR; otherwise a temporary folder, removed after.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 ARCH:PRESET..." >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${WORK_DIR:-}" ]; then
  work=$WORK_DIR && rm -rf "$work" && mkdir -p "$work"
else
  work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
trees=("$work/first" "$work/second/with/a/longer/path")
# Both builds carry the zip time and signing time of these sources, not of the moment: the copies
# have no history to take it from.
SOURCE_DATE_EPOCH=$("$source_dir/tools/source_date_epoch.sh" "$source_dir")
export SOURCE_DATE_EPOCH

"$source_dir/test/release/throwaway_certificate.sh" signing "/CN=QELALTF reproducibility check" \
  "$work/key.pem" "$work/cert.pem"
export SIGN_CERT=$work/cert.pem SIGN_KEY=$work/key.pem SIGN_CA=$work/cert.pem
# A timestamp carries the moment the authority answered: never the same twice.
unset SIGN_TIMESTAMP_URL SIGN_TIMESTAMP_CA

for tree in "${trees[@]}"; do
  mkdir -p "$tree/src"
  tar -C "$source_dir" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$tree/src" -xf -
  for pair in "$@"; do
    arch=${pair%%:*} preset=${pair#*:}
    echo "reproducible: $arch in $tree"
    "$tree/src/tools/make_release.sh" "$tree/src" "$tree/build-$arch" "$tree/dist" "$arch" "$preset" >/dev/null
  done
  (cd "$tree/dist" && for zip in *.zip; do unzip -q "$zip" -d "unpacked"; done)
done

differ=0
first=${trees[0]}/dist second=${trees[1]}/dist
files=$(cd "$first" && { ls ./*.zip SHA256SUMS; find unpacked -type f; } | sed 's|^\./||' | LC_ALL=C sort)
for file in $files; do
  if ! cmp -s "$first/$file" "$second/$file"; then
    echo "reproducible: $file DIFFERS between the two builds"
    cmp -l "$first/$file" "$second/$file" 2>&1 | head -5 || true
    differ=1
  fi
done
[ "$(cd "$second" && { ls ./*.zip SHA256SUMS; find unpacked -type f; } | sed 's|^\./||' | LC_ALL=C sort)" = "$files" ] \
  || { echo "reproducible: the two builds made different files"; differ=1; }
[ "$differ" -eq 0 ] || exit 1
cat "$first/SHA256SUMS"
echo "reproducible: $(wc -w <<<"$files") files (zips and their contents) are byte-identical in both builds"
