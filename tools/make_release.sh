#!/usr/bin/env bash
# Builds the release of one architecture and packs it: QELALTF-<version>-<arch>.zip with the
# binaries, QELALTF-<version>-<arch>-debug.zip, a symbol store of those binaries and their PDBs, and
# QELALTF-<version>-src.zip, the sources they were built from; then lists every zip of OUT_DIR in
# OUT_DIR/SHA256SUMS, the sums a download is checked against.
#
#   tools/make_release.sh SOURCE_DIR BUILD_DIR OUT_DIR ARCH PRESET
#
# Configures PRESET without the suites in BUILD_DIR and builds it, lays the release out with
# cmake --install (release/CMakeLists.txt), signs QELALTF.dll, its conversion helper
# QELALTF-convert.exe and qelhost.exe when SIGN_CERT and SIGN_KEY are set, puts every binary as shipped and its PDB (the build made each binary without
# debug information of its own, naming its PDB by file name, GUID and age) in the debug folder as a
# symbol store lays them out (tools/symbol_store.sh), writes SHA256SUMS in both folders and zips
# them, and zips the sources. Everything the bytes depend on is
# fixed: file times (SOURCE_DATE_EPOCH), permissions, entry order, signing time; so the same
# sources give the same zips in any folder. A timestamp is the exception: it carries the time the
# authority answered, so a timestamped release differs from any other in its signatures.
#
# Environment: SOURCE_DATE_EPOCH (default: the last commit's time, see tools/source_date_epoch.sh),
# the time of every zip entry and the signing time; SIGN_CERT, SIGN_KEY (PEM; both or neither) to
# sign; SIGN_CA, the certificates the signatures are verified against (default SIGN_CERT, right for
# a self-signed certificate);
# SIGN_PASS_FILE, a file holding the key's passphrase when the key is encrypted;
# SIGN_TIMESTAMP_URL, an RFC 3161 timestamp authority whose timestamp every signature carries;
# SIGN_TIMESTAMP_CA, the certificates its timestamps are verified against (default: the system's);
# SUPPORT_CONTACT, where README.txt tells users to send a crash dump (default: the supplier).
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR OUT_DIR ARCH PRESET" >&2; exit 2; }
source_dir=$1 build=$2 out=$3 arch=$4 preset=$5
epoch=$("$(dirname "$0")/source_date_epoch.sh" "$source_dir")
export SOURCE_DATE_EPOCH=$epoch  # the build's tools too
sign_cert=${SIGN_CERT:-} sign_key=${SIGN_KEY:-} sign_ca=${SIGN_CA:-${SIGN_CERT:-}}
timestamp_url=${SIGN_TIMESTAMP_URL:-} timestamp_ca=${SIGN_TIMESTAMP_CA:-/etc/ssl/certs/ca-certificates.crt}
sign_pass=()
[ -z "${SIGN_PASS_FILE:-}" ] || sign_pass=(-readpass "$SIGN_PASS_FILE")
if [ "${sign_cert:+set}" != "${sign_key:+set}" ]; then
  echo "release: SIGN_CERT and SIGN_KEY go together (got SIGN_CERT='$sign_cert' SIGN_KEY='$sign_key')" >&2
  exit 2
fi
if [ -n "$timestamp_url" ] && [ -z "$sign_cert" ]; then
  echo "release: SIGN_TIMESTAMP_URL='$timestamp_url' timestamps signatures, but nothing is signed: give SIGN_CERT and SIGN_KEY" >&2
  exit 2
fi

log=$(mktemp) && sources=$(mktemp) && trap 'rm -f "$log" "$sources"' EXIT
quiet() { "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "release: failed: $*" >&2; exit 1; }; }

# README.txt says whether the package is signed, by whom and until when (the signing certificate
# is the first of SIGN_CERT), who issued that certificate, and its SHA-256 and SHA-1 fingerprints,
# which identify it to an administrator whatever Windows makes of its issuer (signtool and
# Explorer show the SHA-1 one). The values for release/CMakeLists.txt, into signer.
signer=() timestamped=OFF
if [ -n "$sign_cert" ]; then
  name() { openssl x509 -in "$sign_cert" -noout "-$1" -nameopt RFC2253,-esc_msb,utf8,sep_comma_plus_space; }
  fingerprint() { openssl x509 -in "$sign_cert" -noout -fingerprint "-$1" | sed 's/^[^=]*=//; s/://g'; }
  subject=$(name subject) && issuer=$(name issuer) && sha256=$(fingerprint sha256) && sha1=$(fingerprint sha1) \
    || { echo "release: cannot read the certificate in SIGN_CERT='$sign_cert'" >&2; exit 2; }
  expires=$(date -u -d "$(openssl x509 -in "$sign_cert" -noout -enddate | sed 's/^notAfter=//')" +%Y-%m-%d)
  signer=("-DQEL_RELEASE_SIGNER=${subject#subject=}" "-DQEL_RELEASE_SIGNER_EXPIRES=$expires"
          "-DQEL_RELEASE_SIGNER_ISSUER=${issuer#issuer=}" "-DQEL_RELEASE_SIGNER_SHA256=$sha256"
          "-DQEL_RELEASE_SIGNER_SHA1=$sha1")
  [ -z "$timestamp_url" ] || timestamped=ON
fi

echo "release $arch: building preset $preset in $build"
quiet cmake --preset "$preset" -S "$source_dir" -B "$build" -DQEL_TESTS=OFF \
  -DQEL_RELEASE_SIGNER= -DQEL_RELEASE_SIGNER_EXPIRES= "${signer[@]}" -DQEL_RELEASE_TIMESTAMPED=$timestamped \
  "-DQEL_RELEASE_SUPPORT=${SUPPORT_CONTACT:-}"
quiet cmake --build "$build" -j "${JOBS:-2}"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[ -n "$version" ] || { echo "release: $build/CMakeCache.txt lacks the version" >&2; exit 1; }

name=QELALTF-$version-$arch
release=$out/$name debug=$out/$name-debug
mkdir -p "$out"
out=$(cd "$out" && pwd) release=$out/$name debug=$out/$name-debug
rm -rf "$release" "$debug" "$release.zip" "$debug.zip"
quiet cmake --install "$build" --prefix "$release"

# Authenticode SHA-256 with the signing time fixed, so that a signed build is reproducible too.
# The stand-in conversion library is never signed: it is not ours to deploy.
# A timestamp keeps a signature valid after the certificate expires; osslsigncode verify reports a
# timestamp it cannot verify and still succeeds, so its line is checked here.
if [ -n "$sign_cert" ]; then
  timestamp=() verify_timestamp=()
  [ -z "$timestamp_url" ] || timestamp=(-ts "$timestamp_url") verify_timestamp=(-TSA-CAfile "$timestamp_ca")
  for binary in QELALTF.dll QELALTF-convert.exe qelhost.exe; do
    [ -f "$release/$binary" ] || continue
    quiet osslsigncode sign -certs "$sign_cert" -key "$sign_key" "${sign_pass[@]}" -h sha256 -time "$epoch" \
      "${timestamp[@]}" -n "QELALTF $version" -in "$release/$binary" -out "$release/$binary.signed"
    mv "$release/$binary.signed" "$release/$binary"
    quiet osslsigncode verify -CAfile "$sign_ca" "${verify_timestamp[@]}" -in "$release/$binary"
    if [ -n "$timestamp_url" ] && ! grep -q '^Timestamp Server Signature verification: ok' "$log"; then
      echo "release: the timestamp of $binary from $timestamp_url does not verify against $timestamp_ca:" >&2
      grep -i timestamp "$log" >&2
      exit 1
    fi
    echo "release $arch: signed and verified $binary$([ -n "$timestamp_url" ] && echo ", timestamped by $timestamp_url")"
  done
fi

# The debug folder is a symbol store, as symstore lays one out and a debugger's symbol path
# (srv*FOLDER) reads it: every binary as shipped, signed or not (a signature changes neither its key
# nor its code), under its TimeDateStamp and SizeOfImage, and its PDB, from beside it in the build,
# under its GUID and age. What symstore writes besides (pingme.txt, 000Admin\, its record of
# transactions) no debugger reads, and a shop's own symstore keeps its own: none here.
binaries=$(cd "$release" && find . -type f \( -iname '*.dll' -o -iname '*.exe' \) | sed 's|^\./||' | LC_ALL=C sort)
for binary in $binaries; do
  pdb=$build/bin/$(basename "${binary%.*}").pdb
  [ -f "$pdb" ] || { echo "release: no PDB for $binary in the build ($pdb)" >&2; exit 1; }
  quiet env LLVM_BIN="$(cache_value QEL_LLVM_BIN)" "$(dirname "$0")/symbol_store.sh" add "$debug" "$release/$binary" "$pdb"
done
# The licence travels with the debug information too.
cp "$release/LICENSE.txt" "$debug/LICENSE.txt"

for folder in "$release" "$debug"; do
  (cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort \
     | xargs sha256sum >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
  find "$folder" -type d -exec chmod 0755 {} + && find "$folder" -type f -exec chmod 0644 {} +
  find "$folder" -exec touch -h -d "@$epoch" {} +
  (cd "$out" && find "$(basename "$folder")" | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$(basename "$folder").zip")
done
echo "release $arch: $release.zip and $debug.zip"

# The sources of this build, at the paths the PDBs name them by under C:\QELALTF\: the files git
# tracks or would (ignored ones, such as build/ and dist/, left out), or outside a clone (a copy, an
# unpacked source zip) every file but build/ and dist/. Executable files stay executable.
source_name=QELALTF-$version-src
rm -rf "$out/$source_name" "$out/$source_name.zip"
mkdir -p "$out/$source_name"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard
else
  (cd "$source_dir" && find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o -type f -print0 | sed -z 's|^\./||')
fi | LC_ALL=C sort -z >"$sources"
(cd "$source_dir" && while IFS= read -r -d '' file; do
   [ -f "$file" ] || continue  # deleted in the working tree
   mkdir -p "$out/$source_name/$(dirname "$file")" && cp "$file" "$out/$source_name/$file"
   if [ -x "$file" ]; then chmod 0755 "$out/$source_name/$file"; else chmod 0644 "$out/$source_name/$file"; fi
 done <"$sources")
find "$out/$source_name" -type d -exec chmod 0755 {} +
find "$out/$source_name" -exec touch -h -d "@$epoch" {} +
(cd "$out" && find "$source_name" | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$source_name.zip")
rm -rf "${out:?}/$source_name"
echo "release: $out/$source_name.zip"

# The sums of every zip of the folder, published beside them: a zip's own SHA256SUMS only shows that
# it was unpacked whole, since a tampered zip would carry tampered sums.
(cd "$out" && find . -maxdepth 1 -name '*.zip' | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
echo "release: $out/SHA256SUMS lists $(wc -l <"$out/SHA256SUMS") zips"
