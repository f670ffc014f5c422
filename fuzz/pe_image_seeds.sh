#!/usr/bin/env bash
# The seeds of the fuzz target for the reader of Windows module files: the add-in, the stand-in
# conversion library and qelhost of each Windows tree, as the release ships them (the build leaves
# no debug information in them, only the debug directory's CodeView record that names each one's
# PDB), and a signed copy of each add-in, so that the certificate table has a seed too. Made afresh
# from the trees' current builds.
# Usage: pe_image_seeds.sh OUT TREE...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUT TREE..." >&2; exit 2; }
out=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$out" && mkdir -p "$out/signing"
"$here/../test/release/throwaway_certificate.sh" signing "/CN=QELALTF fuzz seed signer" \
  "$out/signing/key.pem" "$out/signing/cert.pem"
for tree in "$@"; do
  name=$(basename "$tree")
  for binary in QELALTF.dll QELTEXT.dll qelhost.exe; do
    cp "$tree/bin/$binary" "$out/$name-$binary"
  done
  osslsigncode sign -certs "$out/signing/cert.pem" -key "$out/signing/key.pem" -h sha256 -n seed \
    -in "$out/$name-QELALTF.dll" -out "$out/$name-QELALTF-signed.dll" >/dev/null
done
rm -rf "$out/signing"
