#!/usr/bin/env bash
# The binary contract that the add-in's DLL and its conversion helper share, read off a Windows
# image with GNU objdump and LLVM's readers (docs/mitigations.md): the format of the architecture,
# the oldest Windows, the mitigations Windows and its scanners look for, and a PDB that matches.
# Sourced by check_dll_contract.sh and check_helper_contract.sh, which set objdump, llvm, image,
# arch (i386 or x86-64) and pdb; each check_* below reports with pass and fail, and
# finish_contract ends the script with the count of failures.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
readobj=$llvm/llvm-readobj pdbutil=$llvm/llvm-pdbutil
# oldest: the oldest Windows the binaries run on, as README.txt states it, by its version number:
# Windows XP (5.1) for i386, Windows XP Professional x64 Edition and Windows Server 2003 SP1 (5.2)
# for x86-64, the first Windows of that width.
case $arch in
  i386) format=pei-i386 magic=010b optional=PE32 machine=i386 oldest=5.1
        flags="DYNAMIC_BASE NX_COMPAT GUARD_CF NO_SEH" ;;
  x86-64) format=pei-x86-64 magic=020b optional=PE32+ machine=i386:x86-64 oldest=5.2
          flags="HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT GUARD_CF" ;;
  *) echo "FAIL: unknown architecture '$arch' (i386 or x86-64)"; exit 1 ;;
esac

headers=$("$objdump" -p "$image") || { echo "FAIL: $objdump cannot read $image"; exit 1; }
file_header=$("$objdump" -f "$image")
disassembly=$("$objdump" -d --no-show-raw-insn "$image")
headers_llvm=$("$readobj" --file-headers --sections --coff-load-config --coff-debug-directory "$image" 2>&1) \
  || { echo "FAIL: $readobj cannot read $image: $(head -c 300 <<<"$headers_llvm")"; exit 1; }
image_base=$(sed -n 's/^[[:space:]]*ImageBase: //p' <<<"$headers_llvm" | head -n1)
# One line per section: number, name, RVA, virtual size, file offset, and its X, W and S flags.
sections=$(awk '
  /^  Section \{/ { number = ""; x = "-"; w = "-"; sh = "-" }
  /^    Number: / { number = $2 } /^    Name: / { name = $2 } /^    VirtualSize: / { size = $2 }
  /^    VirtualAddress: / { rva = $2 } /^    PointerToRawData: / { raw = $2 }
  /IMAGE_SCN_MEM_EXECUTE/ { x = "X" } /IMAGE_SCN_MEM_WRITE/ { w = "W" } /IMAGE_SCN_MEM_SHARED/ { sh = "S" }
  /^  \}/ && number != "" { print number, name, rva, size, raw, x w sh; number = "" }' <<<"$headers_llvm" \
  | while read -r number name rva size raw flags; do echo "$number $name $((rva)) $((size)) $((raw)) $flags"; done)
# The section that holds a virtual address, as "name flags file-offset", or nothing.
section_of() {
  awk -v va=$(($1)) -v base=$((image_base)) '{ if (va - base >= $3 && va - base < $3 + $4)
    printf "%s %s %d\n", $2, $6, $5 + va - base - $3 }' <<<"$sections"
}
# The pointer-sized value stored at a virtual address of the image file.
value_at() {
  local where=($(section_of "$1")) width=$([ "$arch" = i386 ] && echo 4 || echo 8)
  [ ${#where[@]} -eq 3 ] || return 1
  printf '0x%X\n' "0x$(od -An -tx$width -j "${where[2]}" -N "$width" "$image" | tr -d ' ')"
}
load_config() { sed -n "s/^  $1: //p" <<<"$(sed -n '/^LoadConfig \[/,/^\]/p' <<<"$headers_llvm")" | head -n1; }

# check_format DLL|EXE: a PE image of the architecture, a DLL or a program.
check_format() {
  grep -q "file format $format\$" <<<"$headers" && pass "PE image for $arch" || fail "not a $format image"
  grep -qE "^Magic[[:space:]]+$magic" <<<"$headers" && pass "$optional optional header" || fail "optional header is not $optional"
  grep -q "architecture: $machine," <<<"$file_header" && pass "machine $machine" || fail "machine is not $machine"
  local dll_flag=no
  grep -qx "[[:space:]]*DLL" <<<"$(sed -n '/^Characteristics/,/^Time/p' <<<"$headers")" && dll_flag=yes
  case $1$dll_flag in
    DLLyes) pass "image is a DLL" ;;
    DLLno) fail "image is not a DLL" ;;
    EXEno) pass "image is a program, not a DLL" ;;
    *) fail "image is a DLL, not a program" ;;
  esac
}

# check_oldest_windows KERNEL32 MSVCRT ADVAPI32: the loader refuses an image that asks for a newer
# subsystem version than the system's, and one that imports a function the system's DLLs lack. So
# the subsystem version is at most the oldest Windows's, and every function imported by name from
# these three is in its list, the functions known to be on that Windows (the function's documented
# minimum client). A new import joins a list only once it is known to be there, or README.txt and
# `oldest` change with it.
check_oldest_windows() {
  local oldest_kernel32=$1 oldest_msvcrt=$2 oldest_advapi32=$3 subsystem library allowed imported newer
  subsystem=$(awk '/^MajorSubsystemVersion/ { major = $2 } /^MinorSubsystemVersion/ { minor = $2 }
    END { print major "." minor }' <<<"$headers")
  awk -v have="$subsystem" -v most="$oldest" 'BEGIN { split(have, h, "."); split(most, m, ".");
    exit !(h[1] < m[1] || (h[1] == m[1] && h[2] <= m[2])) }' \
    && pass "subsystem version $subsystem, no newer than Windows $oldest" \
    || fail "subsystem version $subsystem is newer than Windows $oldest, the oldest it promises"
  for library in KERNEL32.dll msvcrt.dll ADVAPI32.dll; do
    case $library in
      KERNEL32.dll) allowed=$oldest_kernel32 ;;
      msvcrt.dll) allowed=$oldest_msvcrt ;;
      *) allowed=$oldest_advapi32 ;;
    esac
    imported=$(sed -n "/DLL Name: $library/,/^\$/p" <<<"$headers" | awk 'NF == 3 && $2 ~ /^[0-9]+$/ { print $3 }')
    newer=$(comm -23 <(sort <<<"$imported") <(tr -s ' \n' '\n\n' <<<"$allowed" | sed '/^$/d' | sort) | tr '\n' ' ')
    [ -n "$imported" ] && [ -z "$newer" ] && pass "imports from $library only what Windows $oldest has" \
      || fail "imports from $library what is not known to be on Windows $oldest: [$newer]"
  done
}

# check_mitigations: ASLR (with high entropy and a base above 4 GB on x86-64), DEP, CET, Control
# Flow Guard's flag and NO_SEH on i386, each in DllCharacteristics; base relocations; no section
# writable and executable or shared and writable; the import address table not executable.
check_mitigations() {
  local characteristics flag relocations wx shared iat iat_section
  characteristics=$(sed -n '/^  Characteristics \[ /,/^  \]/p' <<<"$(sed -n '/ImageOptionalHeader/,$p' <<<"$headers_llvm")")
  for flag in $flags; do
    grep -q "IMAGE_DLL_CHARACTERISTICS_$flag " <<<"$characteristics" && pass "DllCharacteristics has $flag" \
      || fail "DllCharacteristics lacks $flag"
  done
  grep -q 'IMAGE_DLL_CHARACTERISTICS_EX_CET_COMPAT' <<<"$headers_llvm" \
    && pass "extended DllCharacteristics has CET_COMPAT (shadow stacks)" || fail "no CET_COMPAT in the extended DllCharacteristics"

  # ASLR moves the image only when it can be relocated.
  relocations=$(sed -n 's/^[[:space:]]*BaseRelocationTableSize: //p' <<<"$headers_llvm")
  [ "$((${relocations:-0}))" -gt 0 ] && ! grep -q IMAGE_FILE_RELOCS_STRIPPED <<<"$headers_llvm" \
    && pass "base relocations present ($relocations bytes), so ASLR can move it" || fail "no base relocations: ASLR cannot move the image"
  if [ "$arch" = x86-64 ]; then
    [ "$((image_base))" -ge $((1 << 32)) ] && pass "image base $image_base above 4 GB" || fail "image base $image_base is below 4 GB"
  fi

  wx=$(awk '$6 ~ /X/ && $6 ~ /W/ { print $2 }' <<<"$sections" | tr '\n' ' ')
  shared=$(awk '$6 ~ /W/ && $6 ~ /S/ { print $2 }' <<<"$sections" | tr '\n' ' ')
  [ -z "$wx" ] && pass "no section both writable and executable" || fail "sections writable and executable: [$wx]"
  [ -z "$shared" ] && pass "no section shared and writable" || fail "sections shared and writable: [$shared]"
  iat=$(sed -n 's/^[[:space:]]*IATRVA: //p' <<<"$headers_llvm")
  iat_section=($(section_of $((image_base + iat))))
  [ ${#iat_section[@]} -eq 3 ] && [[ ${iat_section[1]} != *X* ]] \
    && pass "imports (IAT in ${iat_section[0]}) not executable" || fail "the import address table is in an executable section or none: [${iat_section[*]}]"
}

# check_pdb: the PDB matches the image (the GUID and age of its CodeView record) and is named by
# its file name alone, which is how WinDbg and Visual Studio look it up on a symbol path. Then
# `functions` lists the PDB's functions for function_at and address_of. Without the PDB nothing
# after it can be checked: the script ends.
check_pdb() {
  local codeview pdb_name image_guid image_age summary pdb_guid pdb_age
  codeview=$(sed -n '/Type: CodeView/,/}/p' <<<"$headers_llvm")
  pdb_name=$(sed -n 's/^[[:space:]]*PDBFileName: //p' <<<"$codeview")
  image_guid=$(sed -n 's/^[[:space:]]*PDBGUID: (\(.*\))$/\1/p' <<<"$codeview" | tr -d ' ')
  image_age=$(sed -n 's/^[[:space:]]*PDBAge: //p' <<<"$codeview")
  [ "$pdb_name" = "$(basename "${image%.*}").pdb" ] && pass "debug directory names its PDB by file name alone: $pdb_name" \
    || fail "debug directory names the PDB [$pdb_name], not $(basename "${image%.*}").pdb alone"
  if [ -z "$pdb" ] || [ ! -f "$pdb" ]; then
    fail "no PDB given or found ([$pdb]): without it nothing below can be checked"
    echo "$failures contract check(s) failed for $image"
    exit 1
  fi
  summary=$("$pdbutil" dump --summary "$pdb" 2>&1)
  # The image holds the GUID's first three fields little-endian, as the PDB's braces print them.
  pdb_guid=$(sed -n 's/^[[:space:]]*GUID: {\(.*\)}$/\1/p' <<<"$summary" | awk -F- '{
    printf "%s%s%s%s%s", substr($1,7,2) substr($1,5,2) substr($1,3,2) substr($1,1,2),
    substr($2,3,2) substr($2,1,2), substr($3,3,2) substr($3,1,2), $4, $5 }')
  pdb_age=$(sed -n 's/^[[:space:]]*Age: //p' <<<"$summary")
  [ -n "$image_guid" ] && [ "$image_guid" = "$pdb_guid" ] && [ "$image_age" = "$pdb_age" ] \
    && pass "PDB $(basename "$pdb") matches the image: GUID $image_guid, age $image_age" \
    || fail "PDB $(basename "$pdb") (GUID $pdb_guid, age $pdb_age) does not match the image (GUID $image_guid, age $image_age)"

  # The functions of the PDB: "first-VA end-VA name", one line each, in decimal (awk's numbers hold
  # 64-bit addresses exactly, but its %d does not).
  functions=$("$pdbutil" dump --symbols "$pdb" | awk -v base=$((image_base)) -v sections="$(awk '{ print $1 ":" $3 }' <<<"$sections" | tr '\n' ' ')" '
    BEGIN { n = split(sections, list, " "); for (i = 1; i <= n; i++) { split(list[i], p, ":"); rva[p[1] + 0] = p[2] + 0 } }
    /S_[GL]PROC32/ { name = $0; sub(/^[^`]*`/, "", name); sub(/`$/, "", name); wanted = 1; next }
    wanted && /addr = / { match($0, /addr = [0-9]+:[0-9]+/); split(substr($0, RSTART + 7, RLENGTH - 7), a, ":")
      match($0, /code size = [0-9]+/); size = substr($0, RSTART + 12, RLENGTH - 12)
      start = base + rva[a[1] + 0] + a[2]; printf "%.0f %.0f %s\n", start, start + size, name; wanted = 0 }')
}
function_at() { awk -v va=$(($1)) '$1 <= va && va < $2 { $1 = ""; $2 = ""; sub(/^  /, ""); print; exit }' <<<"$functions"; }
address_of() {
  local va
  va=$(awk -v name="$1" '{ n = $0; sub(/^[0-9]+ [0-9]+ /, "", n); sub(/^.*::/, "", n) } n == name { print $1; exit }' <<<"$functions")
  [ -z "$va" ] || printf '0x%X\n' "$va"
}

# check_control_flow_guard: a load configuration of the image's size whose check (and, on x86-64,
# dispatch) pointers are read-only data leading to code, whose flags say the code is instrumented
# and the table is there, and whose table of valid call targets (fid_table) is sorted and in code.
check_control_flow_guard() {
  local load_config_size directory_size guard_flags pointers pointer at where target target_where fid_count sorted outside va
  load_config_size=$(load_config Size) directory_size=$(sed -n 's/^[[:space:]]*LoadConfigTableSize: //p' <<<"$headers_llvm")
  [ -n "$load_config_size" ] && [ "$((load_config_size))" -eq "$((directory_size))" ] \
    && pass "load configuration of $load_config_size bytes, as its directory says" \
    || fail "load configuration of [$load_config_size] bytes, its directory says [$directory_size]"
  guard_flags=$(sed -n '/GuardFlags \[/,/\]/p' <<<"$headers_llvm")
  grep -q CF_INSTRUMENTED <<<"$guard_flags" && grep -q CF_FUNCTION_TABLE_PRESENT <<<"$guard_flags" \
    && pass "GuardFlags: CF_INSTRUMENTED, CF_FUNCTION_TABLE_PRESENT" || fail "GuardFlags lack CF_INSTRUMENTED or CF_FUNCTION_TABLE_PRESENT: [$(tr -s ' \n' ' ' <<<"$guard_flags")]"
  pointers="GuardCFCheckFunction"
  [ "$arch" = x86-64 ] && pointers="$pointers GuardCFCheckDispatch"
  for pointer in $pointers; do
    at=$(load_config "$pointer") where=($(section_of "$(load_config "$pointer")"))
    target=$(value_at "$at") target_where=($(section_of "${target:-0}"))
    [ ${#where[@]} -eq 3 ] && [ "${where[1]}" = "---" ] && [ ${#target_where[@]} -eq 3 ] && [[ ${target_where[1]} == X* ]] \
      && pass "$pointer at $at, read-only in ${where[0]}, leads to code at $target ($(function_at "$target"))" \
      || fail "$pointer at [$at] ([${where[*]}]) is not read-only data leading to code ([$target], [${target_where[*]}])"
  done
  fid_table=$(sed -n '/^GuardFidTable \[/,/^\]/p' <<<"$headers_llvm" | grep -oE '0x[0-9A-F]+')
  fid_count=$(load_config GuardCFFunctionCount)
  [ -n "$fid_table" ] && [ "$(wc -l <<<"$fid_table")" -eq "${fid_count:-0}" ] \
    && pass "guard function table of $fid_count entries" || fail "guard function table has $(wc -l <<<"$fid_table") entries, the count says [$fid_count]"
  sorted=$(while read -r va; do echo $((va)); done <<<"$fid_table")
  [ "$sorted" = "$(sort -n <<<"$sorted")" ] || fail "the guard function table is not sorted"
  outside=$(while read -r va; do where=($(section_of "$va")); [[ ${where[1]:-} == X* ]] || echo "$va"; done <<<"$fid_table" | tr '\n' ' ')
  [ -z "$outside" ] || fail "guard function table entries outside the code: [$outside]"
}
# The functions, of those named, that the guard function table lacks.
missing_call_targets() {
  local name va
  for name in "$@"; do
    va=$(address_of "$name")
    [ -n "$va" ] && grep -qx "$va" <<<"$fid_table" || echo "$name"
  done
}

# check_stack_guard ENTRY FRAME: the load configuration names the stack guard, so that Windows
# seeds it before the image runs; in the file it holds the value that tells the loader so; the
# image's entry is ENTRY, which seeds it further from RtlGenRandom; and the protected frames check
# it: FRAME's, a function with a buffer, calls the failure.
check_stack_guard() {
  local cookie cookie_where unseeded entry_point frame frame_end frame_code check_failure reads_guard constant
  cookie=$(load_config SecurityCookie) cookie_where=($(section_of "${cookie:-0}"))
  unseeded=$([ "$arch" = i386 ] && echo 0xBB40E64E || echo 0x2B992DDFA232)
  [ ${#cookie_where[@]} -eq 3 ] && [ "${cookie_where[1]}" = "-W-" ] && [ "$(value_at "$cookie")" = "$unseeded" ] \
    && pass "stack guard at $cookie in ${cookie_where[0]}, unseeded in the file ($unseeded), named by the load configuration" \
    || fail "the load configuration's SecurityCookie [$cookie] ([${cookie_where[*]}]) is no writable guard holding $unseeded"
  entry_point=$(sed -n 's/^[[:space:]]*AddressOfEntryPoint: //p' <<<"$headers_llvm")
  [ "$(function_at $((image_base + entry_point)))" = "$1" ] && pass "the image's entry seeds the stack guard ($1)" \
    || fail "the image's entry is [$(function_at $((image_base + entry_point)))], not $1, which seeds the stack guard"
  # Addresses as objdump writes them, in hex without leading zeros, compared by length, then as text.
  frame=$(address_of "$2")
  frame_end=$(awk -v va=$((frame)) '$1 == va { print $2 }' <<<"$functions")
  frame_code=$(awk -v from="$(printf '%x' "$frame")" -v to="$(printf '%x' "${frame_end:-0}")" '
    function before(a, b) { return length(a) < length(b) || (length(a) == length(b) && a < b) }
    /^ *[0-9a-f]+:/ { va = $1; sub(/:$/, "", va); sub(/^0+/, "", va) }
    !before(va, from) && before(va, to)' <<<"$disassembly")
  check_failure=$(address_of __stack_chk_fail)
  # The guard is read at its address, or through a pointer to it that the linker placed (.refptr).
  reads_guard=
  for constant in $(grep -oE '0x[0-9a-f]{6,}' <<<"$frame_code" | sort -u); do
    [ "$((constant))" -eq "$((cookie))" ] || [ "$(value_at "$constant" 2>/dev/null)" = "$(printf '0x%X' "$cookie")" ] \
      && reads_guard=$constant
  done
  [ -n "$reads_guard" ] && grep 'call' <<<"$frame_code" | grep -qi "${check_failure#0x}" \
    && pass "$2's frame is checked against that guard" \
    || fail "$2 does not check its frame against the guard at $cookie, calling __stack_chk_fail ($check_failure)"
}

# check_no_seh (i386): NO_SEH is true only while nothing in the image registers an exception
# handler: no frame written to fs:0, no SafeSEH table, no handler imported.
check_no_seh() {
  local seh handlers
  seh=$(grep -E '%fs:0x0([^0-9a-fx]|$)' <<<"$disassembly" | head -3)
  handlers=$(sed -n 's/^[[:space:]]*[0-9a-f]*[[:space:]]*[0-9]*[[:space:]]*\(_except_handler[0-9]*\|__C_specific_handler\)$/\1/p' <<<"$headers")
  [ -z "$seh" ] && [ -z "$handlers" ] && [ "$(load_config SEHandlerCount)" = 0 ] \
    && pass "no structured exception handling in the image, as NO_SEH says" \
    || fail "the image uses structured exception handling, which NO_SEH denies: [$seh] [$handlers]"
}

# check_vector_registers [FUNCTION WHAT]: any i686 runs the image, so SSE registers are in no
# function but FUNCTION (WHAT says what it is), which runs only where IsProcessorFeaturePresent has
# said SSE2, and must have them; without FUNCTION, in none.
check_vector_registers() {
  local vector_functions others
  vector_functions=$(awk '/^ *[0-9a-f]+:.*%xmm/ { sub(/:.*/, ""); print "0x" $1 }' <<<"$disassembly" \
    | while read -r va; do echo "$(function_at "$va")"; done | sort -u | sed '/^$/d')
  if [ $# -eq 0 ]; then
    [ -z "$vector_functions" ] && pass "no SSE registers" || fail "SSE registers in [$(tr '\n' ';' <<<"$vector_functions")]"
    return
  fi
  others=$(grep -v "$1\$" <<<"$vector_functions" | tr '\n' ';')
  if [ -n "$others" ]; then
    fail "SSE registers in [$others] beside $2, $1"
  elif ! grep -q "$1\$" <<<"$vector_functions"; then
    fail "no SSE registers in $2, $1: is it still the one compiled for SSE2?"
  else
    pass "SSE registers only in $2"
  fi
}

# The end of a check: its summary line and status.
finish_contract() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures contract check(s) failed for $image"
    exit 1
  fi
  echo "binary contract holds for $image"
}
