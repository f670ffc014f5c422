#!/usr/bin/env bash
# Holds the release of one architecture, as make dist packs it, to what an administrator receives:
# exactly the expected files in the zip, the licence in both zips; every document
# with Windows line ends; the stand-in conversion library only under standin-for-testing-only/
# with its README; checksums that verify, inside each zip and in the SHA256SUMS beside the zips;
# the debug zip a symbol store of every binary and its PDB, and the source zip holding every source
# file the PDBs name (see the block below); every binary without debug information or symbols of
# its own, naming its PDB by file name alone, and that PDB holding our own code's functions and
# lines; the signatures verified (when
# CA_CERT is given), with a timestamp that verifies (when TSA_CERT is given), and README.txt saying
# so; the binary contract of the shipped DLL and of its conversion helper, QELALTF-convert.exe,
# which ships beside it with the same mitigations and signature; the header's reasons in
# README.txt's troubleshooting table, its size and first screen; and, from scratch copies under Wine, the sample host built
# from the zip printing the sample's text through the add-in, in the host's process and with
# isolation on (QELALTF_ISOLATE_CONVERSION=1, through the helper), and `qelhost check` on the
# shipped sample reporting a balanced run.
# Usage: check_release.sh DIST_DIR VERSION ARCH BUILD_DIR [CA_CERT [TSA_CERT]]
#   BUILD_DIR  the release build tree: its CMakeCache.txt names its objdump, beside which is the
#              architecture's MinGW-w64 gcc, and LLVM's tools (QEL_LLVM_BIN); its wine-run runs
#              programs
set -u
dist=$(cd "$1" && pwd) version=$2 arch=$3 build=$(cd "$4" && pwd) ca=${5:-} tsa=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
name=QELALTF-$version-$arch
standin_folder=standin-for-testing-only

failures=0
fail() { echo "FAIL [$arch]: $*"; failures=$((failures + 1)); }

# The objdump of the architecture's binutils and LLVM's tools, as the build's cache names them.
objdump=$(command -v "$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/CMakeCache.txt")")
llvm=$(sed -n 's/^QEL_LLVM_BIN:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$objdump" ] && [ -x "$llvm/llvm-pdbutil" ] && [ -x "$llvm/llvm-readobj" ] \
  || { echo "FAIL [$arch]: $build/CMakeCache.txt names no objdump ([$objdump]) or LLVM tools ([$llvm])"; exit 1; }
work=$dist/check-$arch
rm -rf "$work" && mkdir -p "$work" || exit 1
for zip in "$name.zip" "$name-debug.zip"; do
  unzip -q "$dist/$zip" -d "$work" || { echo "FAIL [$arch]: cannot unpack $dist/$zip"; exit 1; }
done
release=$work/$name debug=$work/$name-debug

binaries=(QELALTF.dll QELALTF-convert.exe qelhost.exe "$standin_folder/QELTEXT.dll")
expect_files() {  # FOLDER FILE...: the folder holds exactly these files
  local folder=$1 want have
  shift
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  have=$(cd "$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  [ "$have" = "$want" ] || fail "$(basename "$folder") holds [$(tr '\n' ' ' <<<"$have")], expected [$(tr '\n' ' ' <<<"$want")]"
}
documents=(README.txt CHANGELOG.md LICENSE.txt THIRD-PARTY-NOTICES.txt "$standin_folder/README.txt")
expect_files "$release" "${binaries[@]}" "${documents[@]}" SHA256SUMS include/addin_interface.h \
  samples/sample.qel samples/sample_host.c PolicyDefinitions/QELALTF.admx PolicyDefinitions/en-US/QELALTF.adml

# ---- The symbol store and the sources -------------------------------------------------------
# The debug zip is a symbol store, as a debugger's symbol path reads one: every binary as shipped
# under the key its headers give (TimeDateStamp, SizeOfImage), the PDB it names under the key its
# CodeView record gives (GUID, age), that PDB's own GUID and age the same; nothing else but the
# licence and SHA256SUMS. The keys are tools/symbol_store.sh's, which read them off the files.
# QELALTF-<version>-src.zip holds, at the path under C:\QELALTF\ by which each PDB names it, every
# source file of ours the PDBs name, with the MD5 they record (what Visual Studio checks too), and
# each as the sources have it.
symbol_store() { LLVM_BIN=$llvm "$source_dir/tools/symbol_store.sh" "$@"; }
pdb_of() { echo "$debug/$(symbol_store pdb-path "$release/$1")"; }  # BINARY: its PDB in the store
store_files=()
for binary in "${binaries[@]}"; do
  if ! place=$(symbol_store path "$release/$binary" 2>&1) || ! pdb=$(symbol_store pdb-path "$release/$binary" 2>&1); then
    fail "$binary has no key in a symbol store: $place $pdb"
    continue
  fi
  store_files+=("$place" "$pdb")
  cmp -s "$release/$binary" "$debug/$place" || fail "the debug zip's $place is not $binary as shipped"
  [ -f "$debug/$pdb" ] && [ "$(symbol_store path "$debug/$pdb" 2>&1)" = "$pdb" ] \
    || fail "the debug zip has no $pdb whose own GUID and age are the ones $binary names"
done
expect_files "$debug" "${store_files[@]}" LICENSE.txt SHA256SUMS
sources=QELALTF-$version-src
if ! unzip -q "$dist/$sources.zip" -d "$work"; then
  fail "cannot unpack $dist/$sources.zip"
else
  for binary in "${binaries[@]}"; do
    named=$("$llvm/llvm-pdbutil" dump --files "$(pdb_of "$binary")" 2>/dev/null \
              | sed -n 's/^.*(MD5: \([0-9A-F]*\)) C:\\QELALTF\\\(.*\)$/\1 \2/p' | LC_ALL=C sort -u)
    [ -n "$named" ] || fail "$(basename "$(pdb_of "$binary")") names no source file under C:\\QELALTF\\"
    while read -r md5 file; do
      [ -n "$file" ] || continue
      file=${file//\\//}
      if [ ! -f "$work/$sources/$file" ]; then
        fail "$sources.zip lacks $file, which $(basename "$(pdb_of "$binary")") names"
      elif [ "$(md5sum <"$work/$sources/$file" | tr a-f A-F | cut -c1-32)" != "$md5" ]; then
        fail "$sources.zip's $file is not the one $(basename "$(pdb_of "$binary")") was built from (MD5 $md5)"
      fi
    done <<<"$named"
  done
  differing=$(cd "$work/$sources" && find . -type f | sed 's|^\./||' | while read -r file; do
                cmp -s "$file" "$source_dir/$file" || echo "$file"; done)
  [ -z "$differing" ] || fail "$sources.zip's files differ from the sources: $(head -5 <<<"$differing" | tr '\n' ' ')"
fi
# README.txt says where a dump goes: the contact the release was made with, or the supplier.
support=$(sed -n 's/^QEL_RELEASE_SUPPORT:[A-Z]*=//p' "$build/CMakeCache.txt")
tr -d '\r' <"$release/README.txt" | tr -s '\n ' '  ' \
  | grep -qF "(version, win32 or win64) to ${support:-the supplier you had this package from}" \
  || fail "README.txt does not send crash dumps to ${support:-the supplier} (QEL_RELEASE_SUPPORT='$support')"
# ---- end of the symbol store and the sources -------------------------------------------------

# Documents are read on Windows: every line ends in CR LF. The licence is the repository's.
for document in "${documents[@]}" "../$name-debug/LICENSE.txt"; do
  [ -f "$release/$document" ] || continue
  grep -qv $'\r$' "$release/$document" && fail "$document has lines without Windows line ends"
done
for licence in "$release/LICENSE.txt" "$debug/LICENSE.txt"; do
  sed 's/$/\r/' "$source_dir/LICENSE" | cmp -s - "$licence" || fail "$licence is not LICENSE with Windows line ends"
done

# The stand-in must not pass for the maker's library: nothing named QELTEXT at the top.
top_qeltext=$(find "$release" -maxdepth 1 -iname 'qeltext*')
[ -z "$top_qeltext" ] || fail "the stand-in conversion library is at the top of the release: $top_qeltext"
grep -q "NOT THE MAKER'S LIBRARY" "$release/$standin_folder/README.txt" 2>/dev/null \
  || fail "$standin_folder/README.txt does not say the library there is not the maker's"

# What the package says of itself: its version, the header and sample of these sources.
grep -q "^QELALTF $version " "$release/README.txt" || fail "README.txt does not begin with QELALTF $version"
grep -q "^## $version" "$release/CHANGELOG.md" || fail "CHANGELOG.md has no section for $version"
cmp -s "$release/include/addin_interface.h" "$source_dir/include/addin_interface.h" || fail "the shipped header differs from include/"

# Every file but SHA256SUMS listed once, and every sum right, in both zips.
for folder in "$release" "$debug"; do
  listed=$(sed 's/^[0-9a-f]\{64\}  //' "$folder/SHA256SUMS" 2>/dev/null | LC_ALL=C sort)
  want=$(cd "$folder" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
  [ "$listed" = "$want" ] || fail "$(basename "$folder")/SHA256SUMS lists [$(tr '\n' ' ' <<<"$listed")]"
  (cd "$folder" && sha256sum --quiet -c SHA256SUMS) >"$work/sums.log" 2>&1 \
    || fail "$(basename "$folder")/SHA256SUMS does not verify: $(head -c 400 "$work/sums.log")"
done

# The sums published beside the zips: every zip of the folder listed, and every sum right.
listed=$(sed 's/^[0-9a-f]\{64\}  //' "$dist/SHA256SUMS" 2>/dev/null)
[ "$listed" = "$(cd "$dist" && ls -- *.zip | LC_ALL=C sort)" ] \
  || fail "$dist/SHA256SUMS lists [$(tr '\n' ' ' <<<"$listed")], not every zip beside it"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) >"$work/dist-sums.log" 2>&1 \
  || fail "$dist/SHA256SUMS does not verify: $(head -c 400 "$work/dist-sums.log")"

# Every reason of the add-in's own that the header defines has its row, by name and code, in
# README.txt's troubleshooting table, as packed.
"$here/../docs/check_reasons.sh" "$release/include/addin_interface.h" "$release/README.txt" >"$work/reasons.log" \
  || fail "$(grep '^FAIL' "$work/reasons.log" | sed 's/^FAIL: //')"
# README.txt as packed, its signature's paragraph in place: within 32 KiB, its commands first.
"$here/../docs/check_readme.sh" "$source_dir/src/isolation/settings.h" "$release/README.txt" >"$work/readme.log" \
  || fail "$(grep '^FAIL' "$work/readme.log" | sed 's/^FAIL: //')"

# No debug information or symbols in the binaries; each names its PDB by file name alone, and the
# add-in's PDB in the store holds our code's functions with their lines.
for binary in "${binaries[@]}"; do
  shipped=$release/$binary pdb=$(basename "${binary%.*}").pdb
  sections=$("$objdump" -h "$shipped" 2>&1)
  grep -q '\.debug_' <<<"$sections" && fail "$binary still carries debug sections"
  "$objdump" -t "$shipped" 2>&1 | grep -q '^\[' && fail "$binary still carries a symbol table"
  codeview=$("$llvm/llvm-readobj" --coff-debug-directory "$shipped" | sed -n '/Type: CodeView/,/}/p')
  [ "$(sed -n 's/^[[:space:]]*PDBFileName: //p' <<<"$codeview")" = "$pdb" ] \
    || fail "$binary does not name $pdb alone in its debug directory: [$(tr -s ' \n' ' ' <<<"$codeview")]"
done
"$llvm/llvm-pdbutil" dump --files "$(pdb_of QELALTF.dll)" 2>/dev/null | grep -q 'src\\extract\\read_text\.cpp' \
  || fail "QELALTF.pdb lacks the lines of the add-in's own code (src\\extract\\read_text.cpp)"
"$llvm/llvm-pdbutil" dump --files "$(pdb_of QELALTF-convert.exe)" 2>/dev/null | grep -q 'src\\helper\\serve\.cpp' \
  || fail "QELALTF-convert.pdb lacks the lines of the helper's own code (src\\helper\\serve.cpp)"

# The notices name, for each binary, every runtime library really linked into it, as the public
# symbols of its PDB show: the threads library, the C++ library, the number conversion code, libgcc
# (whose stack probe is ___chkstk_ms on x86-64 and _alloca on x86).
notices_for() { tr -d '\r' <"$release/THIRD-PARTY-NOTICES.txt" | awk -v b="$1" '/^====/ {exit} /^  [^ ]/ {on = ($1 == b)} on'; }
for binary in "${binaries[@]}"; do
  symbols=$("$llvm/llvm-pdbutil" dump --publics "$(pdb_of "$binary")" 2>/dev/null | sed -n 's/^.*`\(.*\)`$/\1/p')
  for library in "winpthreads:_*pthread_create" "libstdc++:_*__cxa_throw" "gdtoa:_*__gdtoa" "libgcc:_*(__chkstk_ms|_alloca)"; do
    grep -qEx "${library#*:}" <<<"$symbols" || continue
    notices_for "$binary" | grep -qF "${library%%:*}" \
      || fail "$binary links ${library%%:*} in, which THIRD-PARTY-NOTICES.txt does not name for it"
  done
done

# Signed and verified, with a timestamp that verifies when an authority's certificate is given
# (osslsigncode verify succeeds whatever the timestamp, so its line is read); or not signed at all.
# README.txt says which, and whose signature.
readme=$(tr -d '\r' <"$release/README.txt")
for binary in QELALTF.dll QELALTF-convert.exe qelhost.exe; do
  if [ -n "$ca" ]; then
    osslsigncode verify -CAfile "$ca" ${tsa:+-TSA-CAfile "$tsa"} -in "$release/$binary" >"$work/verify.log" 2>&1 \
      || fail "the signature of $binary does not verify: $(tail -n 5 "$work/verify.log")"
    if [ -n "$tsa" ]; then
      grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log" \
        || fail "the signature of $binary has no timestamp that verifies: $(grep -i timestamp "$work/verify.log" | head -3 | tr -s "\n\t" "  ")"
    fi
  elif osslsigncode extract-signature -in "$release/$binary" -out "$work/signature" >/dev/null 2>&1; then
    fail "$binary is signed though no certificate was given"
  fi
done
if [ -n "$ca" ]; then
  subject=$(openssl x509 -in "$ca" -noout -subject -nameopt RFC2253,-esc_msb,utf8,sep_comma_plus_space | sed 's/^subject=//')
  grep -qxF "    $subject" <<<"$readme" && grep -q '^This package is signed' <<<"$readme" \
    || fail "README.txt does not say that the package is signed by $subject"
  if [ -n "$tsa" ]; then
    grep -q 'The signatures carry a timestamp' <<<"$readme" || fail "README.txt does not say that the signatures are timestamped"
  else
    grep -q 'The signatures carry no timestamp' <<<"$readme" || fail "README.txt does not say that the signatures lack a timestamp"
  fi
else
  grep -q '^This package is NOT signed' <<<"$readme" || fail "README.txt does not say that the package is unsigned"
fi

# README.txt names the certificate that really signed the binaries by its fingerprints, those of
# the signer's certificate in each signature: of the certificates a signature carries, the one
# whose serial number its signer names.
signer_fingerprint() {  # BINARY sha256|sha1
  local signature=$work/signature.p7 serial certificate
  rm -rf "$signature" "$work/certificates" && mkdir -p "$work/certificates" || return 1
  osslsigncode extract-signature -in "$1" -out "$signature" >/dev/null 2>&1 || return 1
  serial=$(openssl pkcs7 -inform DER -in "$signature" -print 2>/dev/null \
             | sed -n '/issuer_and_serial:/,/serial:/s/^ *serial: \(0x\)\{0,1\}0*//p' | head -n 1 | tr a-f A-F)
  openssl pkcs7 -inform DER -in "$signature" -print_certs 2>/dev/null \
    | awk -v dir="$work/certificates" '/BEGIN CERTIFICATE/ {n++} n {print > (dir "/" n ".pem")}'
  for certificate in "$work"/certificates/*.pem; do
    [ -n "$serial" ] && [ "$(openssl x509 -in "$certificate" -noout -serial | sed 's/^serial=0*//')" = "$serial" ] \
      && openssl x509 -in "$certificate" -noout -fingerprint "-$2" | sed 's/^[^=]*=//; s/://g' && return 0
  done
  return 1
}
if [ -n "$ca" ]; then
  for binary in QELALTF.dll QELALTF-convert.exe qelhost.exe; do
    for kind in "sha256 SHA-256" "sha1 SHA-1"; do
      read -r digest label <<<"$kind"
      if ! fingerprint=$(signer_fingerprint "$release/$binary" "$digest") || [ -z "$fingerprint" ]; then
        fail "cannot find the signer's certificate in the signature of $binary"
      elif ! grep -qxE "    $label +$fingerprint" <<<"$readme"; then
        fail "README.txt does not give the $label fingerprint $fingerprint of the certificate that signed $binary: $(grep -E '^    SHA-' <<<"$readme" | tr -s ' \n' '  ')"
      fi
    done
  done
fi

# The binary contract holds for the DLL as shipped (signed, its PDB in the debug zip).
case $arch in win64) machine=x86-64 ;; *) machine=i386 ;; esac
"$source_dir/test/contract/check_dll_contract.sh" "$objdump" "$llvm" "$release/QELALTF.dll" "$machine" \
  "$(pdb_of QELALTF.dll)" >"$work/contract.log" 2>&1 \
  || fail "the shipped QELALTF.dll breaks its contract: $(grep FAIL "$work/contract.log" | head -5)"
"$source_dir/test/contract/check_helper_contract.sh" "$objdump" "$llvm" "$release/QELALTF-convert.exe" "$machine" \
  "$(pdb_of QELALTF-convert.exe)" >"$work/helper-contract.log" 2>&1 \
  || fail "the shipped QELALTF-convert.exe breaks its contract: $(grep FAIL "$work/helper-contract.log" | head -5)"

# A host developer's first try: the sample host built from the package as its build line says,
# with the compiler of this architecture, run from a folder of its own; the add-in, its helper and
# the stand-in in another, loaded by path. It prints the sample's text, in its own process and with
# isolation on, and for a file that is no document says so and exits 1.
# A user's first try: the package in a folder of its own, the stand-in copied beside the add-in.
if [ "$failures" -eq 0 ]; then
  cc=${objdump%objdump}gcc
  host=$work/host
  mkdir -p "$host/addin" && cp "$release/QELALTF.dll" "$release/QELALTF-convert.exe" "$release/$standin_folder/QELTEXT.dll" \
    "$host/addin/" || exit 1
  (cd "$release" && "$cc" -std=c11 -municode -Wall -Wextra -Werror -I include samples/sample_host.c \
     -o "$host/sample_host.exe") >"$work/sample_host.log" 2>&1 \
    || fail "samples/sample_host.c of the package does not build with $cc: $(head -c 800 "$work/sample_host.log")"
  if [ -f "$host/sample_host.exe" ]; then
    (cd "$host" && "$build/wine-run" sample_host.exe 'addin\QELALTF.dll' "$release/samples/sample.qel") \
      >"$work/text.out" 2>"$work/text.err"
    rc=$?
    [ "$rc" -eq 0 ] && tail -n +2 "$release/samples/sample.qel" | cmp -s - "$work/text.out" \
      || fail "the sample host exited $rc and printed [$(head -c 200 "$work/text.out")], not the sample's text: $(head -c 400 "$work/text.err")"
    (cd "$host" && QELALTF_ISOLATE_CONVERSION=1 "$build/wine-run" sample_host.exe 'addin\QELALTF.dll' "$release/samples/sample.qel") \
      >"$work/isolated.out" 2>"$work/isolated.err"
    rc=$?
    [ "$rc" -eq 0 ] && tail -n +2 "$release/samples/sample.qel" | cmp -s - "$work/isolated.out" \
      || fail "with isolation on, the sample host exited $rc and printed [$(head -c 200 "$work/isolated.out")], not the sample's text: $(head -c 400 "$work/isolated.err")"
    (cd "$host" && "$build/wine-run" sample_host.exe 'addin\QELALTF.dll' "$release/LICENSE.txt") >/dev/null 2>"$work/refused.err"
    rc=$?
    [ "$rc" -eq 1 ] && grep -q 'not a document the conversion library converts' "$work/refused.err" \
      || fail "the sample host on a file that is no document exited $rc: $(head -c 400 "$work/refused.err")"
  fi

  scratch=$work/try
  cp -R "$release" "$scratch" && cp "$scratch/$standin_folder/QELTEXT.dll" "$scratch/" || exit 1
  (cd "$scratch" && "$build/wine-run" qelhost.exe check samples/sample.qel) >"$work/check.out" 2>&1
  rc=$?
  "$build/wine-run" --stop
  [ "$rc" -eq 0 ] && grep -q 'balanced' "$work/check.out" \
    || fail "qelhost check from the package exited $rc: $(head -c 600 "$work/check.out")"
fi

# ---- signature cases: doctor holds the add-in to the package's certificate ----
# From scratch copies of the signed package under Wine, each with a QELTEXT.dll shaped like the
# maker's (the stand-in's code with ordinals 1 and 2 alone, built here), so that the genuine package
# passes --strict. The add-in stripped of its signature, re-signed by another key under the same
# subject, with its signature's value corrupted, and with one byte appended after the signature:
# each fails doctor (exit 1) with its phrase. Wine takes a self-signed signer for trusted, so "no
# root this machine trusts" is not seen here.
if [ "$failures" -eq 0 ] && [ -n "$ca" ]; then
  signatures=$work/signatures
  mkdir -p "$signatures/maker" || exit 1
  if ! "${objdump%objdump}g++-posix" -shared -O2 -static-libgcc -static-libstdc++ -I"$source_dir/standin/qeltext" \
         -I"$source_dir/src" "$source_dir/standin/qeltext/qeltext_standin.cpp" "$source_dir/test/tool/maker_like_qeltext.def" \
         -o "$signatures/maker/QELTEXT.dll" >"$work/maker.log" 2>&1; then
    fail "cannot build a maker-like QELTEXT.dll for the signature cases: $(head -c 600 "$work/maker.log")"
  else
    package_fingerprint=$(openssl x509 -in "$ca" -noout -fingerprint -sha256 | sed 's/^[^=]*=//; s/://g')
    # signature_case CASE: a copy of the package with the maker-like library, in $signatures/CASE.
    signature_case() {
      rm -rf "${signatures:?}/$1" && cp -R "$release" "$signatures/$1" && cp "$signatures/maker/QELTEXT.dll" "$signatures/$1/"
    }
    for case in genuine stripped other-key corrupted appended; do signature_case "$case" || exit 1; done
    osslsigncode remove-signature -in "$release/QELALTF.dll" -out "$signatures/stripped.dll" >/dev/null 2>&1 \
      && cp "$signatures/stripped.dll" "$signatures/stripped/QELALTF.dll" \
      || fail "cannot strip the add-in's signature with osslsigncode"
    # Another key, and a certificate for it under the very subject of the package's.
    openssl genrsa -out "$signatures/other-key.pem" 2048 2>/dev/null \
      && openssl x509 -x509toreq -in "$ca" -signkey "$signatures/other-key.pem" -out "$signatures/other.csr" 2>/dev/null \
      && openssl x509 -req -in "$signatures/other.csr" -signkey "$signatures/other-key.pem" -days 2 \
           -extfile <(echo extendedKeyUsage=codeSigning) -out "$signatures/other.pem" 2>/dev/null \
      && rm "$signatures/other-key/QELALTF.dll" \
      && osslsigncode sign -certs "$signatures/other.pem" -key "$signatures/other-key.pem" -h sha256 -n "QELALTF $version" \
           -in "$signatures/stripped.dll" -out "$signatures/other-key/QELALTF.dll" >/dev/null 2>&1 \
      || fail "cannot re-sign the add-in with another key under the same subject"
    other_fingerprint=$(openssl x509 -in "$signatures/other.pem" -noout -fingerprint -sha256 2>/dev/null | sed 's/^[^=]*=//; s/://g')
    # The signer's signature value, the first 256-byte OCTET STRING of the PKCS#7 (the signer info's
    # encrypted digest), found once in the file and one of its bytes turned.
    osslsigncode extract-signature -in "$release/QELALTF.dll" -out "$signatures/signature.der" >/dev/null 2>&1 \
      && value=$(openssl asn1parse -inform DER -in "$signatures/signature.der" | grep -m 1 -E 'l= *256 prim: OCTET STRING') \
      && python3 - "$signatures/signature.der" "${value%%:*}" "$(sed -n 's/.*hl= *\([0-9]*\).*/\1/p' <<<"$value")" \
           "$signatures/corrupted/QELALTF.dll" <<'PYTHON' || fail "cannot corrupt the add-in's signature value"
import sys
signature = open(sys.argv[1], "rb").read()
start = int(sys.argv[2]) + int(sys.argv[3])
value = signature[start:start + 256]
module = bytearray(open(sys.argv[4], "rb").read())
at = module.find(value)
if len(value) != 256 or at < 0 or module.find(value, at + 1) >= 0:
    sys.exit("the signature value is not found once in the file")
module[at + 128] ^= 0xFF
open(sys.argv[4], "wb").write(module)
PYTHON
    printf 'x' >>"$signatures/appended/QELALTF.dll"

    (cd "$signatures/genuine" && "$build/wine-run" qelhost.exe --strict doctor) >"$work/doctor.out" 2>&1
    rc=$?
    [ "$rc" -eq 0 ] && tr -d '\r' <"$work/doctor.out" | grep -q "^OK    add-in signature: signed by .*(SHA-256 $package_fingerprint), the package's certificate" \
      || fail "qelhost --strict doctor of the genuine signed package exited $rc: $(tr -d '\r' <"$work/doctor.out" | grep -vE '^OK' | head -c 1200)"
    while IFS='|' read -r case phrase; do
      (cd "$signatures/$case" && "$build/wine-run" qelhost.exe doctor) >"$work/doctor.out" 2>&1
      rc=$?
      [ "$rc" -eq 1 ] && tr -d '\r' <"$work/doctor.out" | grep -qE -- "^FAIL  add-in signature: $phrase" \
        || fail "qelhost doctor of the add-in $case exited $rc, not 1 with /$phrase/: $(tr -d '\r' <"$work/doctor.out" | grep -E 'signature|^doctor' | head -c 1200)"
    done <<EOF
stripped|unsigned, but the package signs its add-in \(SHA-256 $package_fingerprint, as this qelhost.exe was built to know\): not the file the package shipped. To do: use the QELALTF.dll of the package
other-key|signed by .* \(SHA-256 $other_fingerprint\), not by the package's certificate \(SHA-256 $package_fingerprint, .*\): not the file the package shipped
corrupted|signed by .*; Windows rejects the signature: 0x[0-9A-F]{8} .*To do: use the QELALTF.dll of the package
appended|.*Windows rejects the signature: 0x[0-9A-F]{8} .*To do: use the QELALTF.dll of the package
EOF
    "$build/wine-run" --stop
  fi
fi
# ---- end of the signature cases ----

if [ "$failures" -ne 0 ]; then
  echo "$failures release check(s) failed for $name; unpacked in $work"
  exit 1
fi
echo "release holds: $name.zip ($(cd "$release" && find . -type f | wc -l) files) and $name-debug.zip, signed: $([ -n "$ca" ] && echo yes || echo no), timestamped: $([ -n "$tsa" ] && echo yes || echo no)"
