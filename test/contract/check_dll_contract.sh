#!/usr/bin/env bash
# Checks the binary contract of a built QELALTF.dll, as objdump and LLVM's readers see it: a PE32
# i386 DLL, or a PE32+ x86-64 DLL, that exports GetAddinInterface alone, by name; imports
# KERNEL32.dll, msvcrt.dll and QELTEXT.dll and, for the stack guard's seed, ADVAPI32.dll's
# RtlGenRandom, and nothing else, QELTEXT.dll by ordinals 1 and 2 only; nothing that the oldest
# Windows it promises lacks; the mitigations Windows and its scanners look for (docs/mitigations.md),
# each read off the image; a PDB that matches it; and, in the 32-bit DLL, SSE registers in no
# function but the look-back that runs only where the processor has SSE2 (every x86-64 processor
# has it), found through the PDB, which names the functions of a DLL that carries no symbols.
# Usage: check_dll_contract.sh OBJDUMP LLVM_BIN DLL i386|x86-64 PDB
#   LLVM_BIN  the folder of llvm-readobj and llvm-pdbutil
set -u
objdump=$1 llvm=$2 dll=$3 arch=${4:-i386} pdb=${5:-}
readobj=$llvm/llvm-readobj pdbutil=$llvm/llvm-pdbutil
# oldest: the oldest Windows the DLL runs on, as README.txt states it, by its version number:
# Windows XP (5.1) for i386, Windows XP Professional x64 Edition and Windows Server 2003 SP1 (5.2)
# for x86-64, the first Windows of that width.
case $arch in
  i386) format=pei-i386 magic=010b optional=PE32 machine=i386 oldest=5.1
        flags="DYNAMIC_BASE NX_COMPAT GUARD_CF NO_SEH" ;;
  x86-64) format=pei-x86-64 magic=020b optional=PE32+ machine=i386:x86-64 oldest=5.2
          flags="HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT GUARD_CF" ;;
  *) echo "FAIL: unknown architecture '$arch' (i386 or x86-64)"; exit 1 ;;
esac
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

headers=$("$objdump" -p "$dll") || { echo "FAIL: $objdump cannot read $dll"; exit 1; }
file_header=$("$objdump" -f "$dll")

grep -q "file format $format\$" <<<"$headers" && pass "PE image for $arch" || fail "not a $format image"
grep -qE "^Magic[[:space:]]+$magic" <<<"$headers" && pass "$optional optional header" || fail "optional header is not $optional"
grep -q "architecture: $machine," <<<"$file_header" && pass "machine $machine" || fail "machine is not $machine"
grep -qx "[[:space:]]*DLL" <<<"$(sed -n '/^Characteristics/,/^Time/p' <<<"$headers")" && pass "image is a DLL" || fail "image is not a DLL"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
[ "$exports" = "GetAddinInterface" ] && pass "exports GetAddinInterface alone, by name" \
  || fail "exported names are [$(tr '\n' ' ' <<<"$exports")], expected [GetAddinInterface]"
address_count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$headers" | head -n1)
[ "$((16#${address_count:-0}))" -eq 1 ] && pass "one exported address" || fail "export address table has $address_count entries"

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
[ "$dlls" = "ADVAPI32.dll KERNEL32.dll QELTEXT.dll msvcrt.dll " ] \
  && pass "imports KERNEL32.dll, msvcrt.dll, QELTEXT.dll and ADVAPI32.dll only" || fail "imported DLLs are [$dlls]"

qeltext=$(sed -n '/DLL Name: QELTEXT.dll/,/^$/p' <<<"$headers" | tail -n +3 | sed '/^$/d')
# The 64-bit objdump prints an ordinal with leading zeros (000000001).
ordinals=$(awk '{ sub(/^0+/, "", $2); print $2, $3 }' <<<"$qeltext" | sort | tr '\n' ';')
[ "$ordinals" = "1 <none>;2 <none>;" ] && pass "QELTEXT.dll by ordinals 1 and 2, no names" \
  || fail "QELTEXT.dll imports are [$ordinals], expected ordinals 1 and 2 without names"

# The oldest Windows: the loader refuses an image that asks for a newer subsystem version than the
# system's, and a DLL that imports a function the system's DLLs lack. So the subsystem version is
# at most the oldest Windows's, and every function imported by name is one that Windows XP's
# KERNEL32.dll, msvcrt.dll and ADVAPI32.dll export (the add-in's own calls and what the MinGW-w64
# runtime's start-up needs). A new import is a decision about the oldest Windows: it joins this
# list only once it is known to be there (the function's documented minimum client), or README.txt
# and `oldest` change with it.
# The stack guard's seed and its failure add RtlGenRandom (ADVAPI32.dll's SystemFunction036),
# QueryPerformanceCounter, GetCurrentProcessId, GetCurrentProcess and TerminateProcess; clang's
# code, memset. Conversion in helper processes adds the calls that start, contain, speak to and end
# them, which XP has (the job's limits included; the list of inherited handles, which it lacks, is
# looked up at run time), and ADVAPI32.dll's registry and event log calls.
oldest_kernel32="CloseHandle CreateFileA DeleteCriticalSection DeleteFileA EnterCriticalSection FreeLibrary
  GetCPInfo GetCurrentProcess GetCurrentProcessId GetFileAttributesA GetLastError GetModuleHandleA GetProcAddress
  GetShortPathNameW GetTempFileNameA GetTempPathW InitializeCriticalSection IsDBCSLeadByte
  IsProcessorFeaturePresent LeaveCriticalSection LoadLibraryA QueryPerformanceCounter ReadFile SetLastError Sleep
  TerminateProcess TlsGetValue VirtualProtect VirtualQuery WideCharToMultiByte WriteFile
  AssignProcessToJobObject CancelIo CreateEventW CreateFileW CreateJobObjectW CreateNamedPipeW CreateProcessW
  GetEnvironmentVariableW GetExitCodeProcess GetFileAttributesW GetModuleFileNameW GetModuleHandleExW
  GetModuleHandleW GetOverlappedResult GetTickCount OutputDebugStringW ResetEvent ResumeThread
  SetInformationJobObject WaitForMultipleObjects WaitForSingleObject"
oldest_msvcrt="__iob_func _amsg_exit _initterm _iob _lock _unlock abort calloc free fwrite memcpy memset realloc
  strlen strncmp vfprintf"
oldest_advapi32="SystemFunction036 RegOpenKeyExW RegQueryValueExW RegCloseKey RegisterEventSourceW ReportEventW
  DeregisterEventSource"
subsystem=$(awk '/^MajorSubsystemVersion/ { major = $2 } /^MinorSubsystemVersion/ { minor = $2 }
  END { print major "." minor }' <<<"$headers")
awk -v have="$subsystem" -v most="$oldest" 'BEGIN { split(have, h, "."); split(most, m, ".");
  exit !(h[1] < m[1] || (h[1] == m[1] && h[2] <= m[2])) }' \
  && pass "subsystem version $subsystem, no newer than Windows $oldest" \
  || fail "subsystem version $subsystem is newer than Windows $oldest, the oldest the DLL promises"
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

headers_llvm=$("$readobj" --file-headers --sections --coff-load-config --coff-debug-directory "$dll" 2>&1) \
  || { echo "FAIL: $readobj cannot read $dll: $(head -c 300 <<<"$headers_llvm")"; exit 1; }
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
  printf '0x%X\n' "0x$(od -An -tx$width -j "${where[2]}" -N "$width" "$dll" | tr -d ' ')"
}
load_config() { sed -n "s/^  $1: //p" <<<"$(sed -n '/^LoadConfig \[/,/^\]/p' <<<"$headers_llvm")" | head -n1; }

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

# The PDB matches the image (the GUID and age of its CodeView record) and is named by its file
# name alone, which is how WinDbg and Visual Studio look it up on a symbol path.
codeview=$(sed -n '/Type: CodeView/,/}/p' <<<"$headers_llvm")
pdb_name=$(sed -n 's/^[[:space:]]*PDBFileName: //p' <<<"$codeview")
image_guid=$(sed -n 's/^[[:space:]]*PDBGUID: (\(.*\))$/\1/p' <<<"$codeview" | tr -d ' ')
image_age=$(sed -n 's/^[[:space:]]*PDBAge: //p' <<<"$codeview")
[ "$pdb_name" = "$(basename "${dll%.*}").pdb" ] && pass "debug directory names its PDB by file name alone: $pdb_name" \
  || fail "debug directory names the PDB [$pdb_name], not $(basename "${dll%.*}").pdb alone"
if [ -z "$pdb" ] || [ ! -f "$pdb" ]; then
  fail "no PDB given or found ([$pdb]): without it nothing below can be checked"
  echo "$failures contract check(s) failed for $dll"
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
function_at() { awk -v va=$(($1)) '$1 <= va && va < $2 { $1 = ""; $2 = ""; sub(/^  /, ""); print; exit }' <<<"$functions"; }
address_of() {
  local va
  va=$(awk -v name="$1" '{ n = $0; sub(/^[0-9]+ [0-9]+ /, "", n); sub(/^.*::/, "", n) } n == name { print $1; exit }' <<<"$functions")
  [ -z "$va" ] || printf '0x%X\n' "$va"
}
entries="GetAddinInterface CreateInstance Recognize OpenDocument CloseDocument ReadText DestroyInstance Noop"
for name in $entries QelDllEntry __stack_chk_fail; do
  [ -n "$(address_of "$name")" ] || fail "the PDB has no function $name"
done

# Control Flow Guard: a load configuration of the image's size whose check (and, on x86-64,
# dispatch) pointers are read-only data leading to code, whose flags say the code is instrumented
# and the table is there, and whose table of valid call targets is sorted, in code, and holds the
# export and every entry the export hands out.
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
export_rva=$(sed -n 's/^[[:space:]]*\[[[:space:]]*0\][[:space:]]*+base\[[[:space:]]*1\][[:space:]]*\([0-9a-f]*\).*/\1/p' <<<"$headers" | head -n1)
missing=
for name in $entries; do
  va=$(address_of "$name")
  [ -n "$va" ] && grep -qx "$va" <<<"$fid_table" || missing="$missing $name"
done
[ -n "$export_rva" ] && ! grep -qix "$(printf '0x%X' $((image_base + 16#$export_rva)))" <<<"$fid_table" && missing="$missing export"
[ -z "$missing" ] && pass "the export and the seven entries are valid call targets" \
  || fail "not in the guard function table:$missing"

# The stack guard: the load configuration names it, so that Windows seeds it before the image
# runs; in the file it holds the value that tells the loader so; the image's entry is the one that
# seeds it further from RtlGenRandom; and the protected frames check it (ReadText's, with its
# buffer, calls the failure).
cookie=$(load_config SecurityCookie) cookie_where=($(section_of "${cookie:-0}"))
unseeded=$([ "$arch" = i386 ] && echo 0xBB40E64E || echo 0x2B992DDFA232)
[ ${#cookie_where[@]} -eq 3 ] && [ "${cookie_where[1]}" = "-W-" ] && [ "$(value_at "$cookie")" = "$unseeded" ] \
  && pass "stack guard at $cookie in ${cookie_where[0]}, unseeded in the file ($unseeded), named by the load configuration" \
  || fail "the load configuration's SecurityCookie [$cookie] ([${cookie_where[*]}]) is no writable guard holding $unseeded"
entry_point=$(sed -n 's/^[[:space:]]*AddressOfEntryPoint: //p' <<<"$headers_llvm")
[ "$(function_at $((image_base + entry_point)))" = QelDllEntry ] && pass "the image's entry seeds the stack guard (QelDllEntry)" \
  || fail "the image's entry is [$(function_at $((image_base + entry_point)))], not QelDllEntry, which seeds the stack guard"
disassembly=$("$objdump" -d --no-show-raw-insn "$dll")
# Addresses as objdump writes them, in hex without leading zeros, compared by length, then as text.
read_text=$(address_of ReadText)
read_text_end=$(awk -v va=$((read_text)) '$1 == va { print $2 }' <<<"$functions")
read_text_code=$(awk -v from="$(printf '%x' "$read_text")" -v to="$(printf '%x' "${read_text_end:-0}")" '
  function before(a, b) { return length(a) < length(b) || (length(a) == length(b) && a < b) }
  /^ *[0-9a-f]+:/ { va = $1; sub(/:$/, "", va); sub(/^0+/, "", va) }
  !before(va, from) && before(va, to)' <<<"$disassembly")
check_failure=$(address_of __stack_chk_fail)
# The guard is read at its address, or through a pointer to it that the linker placed (.refptr).
reads_guard=
for constant in $(grep -oE '0x[0-9a-f]{6,}' <<<"$read_text_code" | sort -u); do
  [ "$((constant))" -eq "$((cookie))" ] || [ "$(value_at "$constant" 2>/dev/null)" = "$(printf '0x%X' "$cookie")" ] \
    && reads_guard=$constant
done
[ -n "$reads_guard" ] && grep 'call' <<<"$read_text_code" | grep -qi "${check_failure#0x}" \
  && pass "ReadText's frame is checked against that guard" \
  || fail "ReadText does not check its frame against the guard at $cookie, calling __stack_chk_fail ($check_failure)"

if [ "$arch" = i386 ]; then
  # NO_SEH is true only while nothing in the image registers an exception handler: no frame
  # written to fs:0, no SafeSEH table, no handler imported.
  seh=$(grep -E '%fs:0x0([^0-9a-fx]|$)' <<<"$disassembly" | head -3)
  handlers=$(sed -n 's/^[[:space:]]*[0-9a-f]*[[:space:]]*[0-9]*[[:space:]]*\(_except_handler[0-9]*\|__C_specific_handler\)$/\1/p' <<<"$headers")
  [ -z "$seh" ] && [ -z "$handlers" ] && [ "$(load_config SEHandlerCount)" = 0 ] \
    && pass "no structured exception handling in the image, as NO_SEH says" \
    || fail "the image uses structured exception handling, which NO_SEH denies: [$seh] [$handlers]"

  # Any i686 runs the DLL: vector instructions only where IsProcessorFeaturePresent has said SSE2.
  vector_functions=$(awk '/^ *[0-9a-f]+:.*%xmm/ { sub(/:.*/, ""); print "0x" $1 }' <<<"$disassembly" \
    | while read -r va; do echo "$(function_at "$va")"; done | sort -u)
  others=$(grep -v 'EndsInLeadByteInBlocks$' <<<"$vector_functions" | tr '\n' ';')
  if [ -n "$others" ]; then
    fail "SSE registers in [$others] beside the blockwise look-back, EndsInLeadByteInBlocks"
  elif ! grep -q 'EndsInLeadByteInBlocks$' <<<"$vector_functions"; then
    fail "no SSE registers in the blockwise look-back, EndsInLeadByteInBlocks: is it still the one compiled for SSE2?"
  else
    pass "SSE registers only in the blockwise look-back"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures contract check(s) failed for $dll"
  exit 1
fi
echo "binary contract holds for $dll"
