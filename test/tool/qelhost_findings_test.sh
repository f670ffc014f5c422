#!/usr/bin/env bash
# What qelhost finds in the files and the environment of an installation, and the causes it names:
# a QELTEXT.dll that needs a DLL which is not installed, one whose DllMain fails, a folder where the
# library belongs, a temporary folder that does not exist or is a file, a full volume, and free
# space in units a person reads. doctor fails each with its cause and what to do (exit 1); check,
# extract and recognize refuse to load with the same words (exit 2). Natively what the platform
# has of these; under Wine all of them.
# Usage: qelhost_findings_test.sh QELHOST SAMPLE WORK_DIR [RUNNER [FIXTURES]]
#   RUNNER    what runs the program, e.g. a build tree's wine-run; none natively
#   FIXTURES  under Wine: maker-like/QELTEXT.dll, and findings/ with the broken libraries
set -u
qelhost=$1 sample=$2 work=$3
runner=()
[ $# -ge 4 ] && [ -n "$4" ] && runner=("$4")
fixtures=${5:-}
under_wine=$([ ${#runner[@]} -gt 0 ] && echo 1 || echo 0)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work" || exit 1
out=$work/stdout err=$work/stderr
printf 'a file where a folder belongs\n' >"$work/a-file"

# check_output NAME STATUS PATTERN: the last run's status, and PATTERN in what it printed (standard
# output and error together).
check_output() {
  local name=$1 want=$2 pattern=$3
  if [ "$rc" -ne "$want" ]; then
    fail "$name: exit status $rc, expected $want: $(cat "$out" "$err" | head -c 2000)"
  elif ! cat "$out" "$err" | tr -d '\r' | grep -qE -- "$pattern"; then
    fail "$name: the output does not match /$pattern/: $(cat "$out" "$err" | head -c 2000)"
  fi
}

if [ "$under_wine" -eq 0 ]; then
  bin=$(dirname "$qelhost")
  # native_in TMPDIR NAME STATUS PATTERN ARGS...: qelhost with the add-in's temporary folder there.
  native_in() {
    local tmp=$1 name=$2 want=$3 pattern=$4
    shift 4
    TMPDIR=$tmp "$qelhost" "$@" >"$out" 2>"$err"
    rc=$?
    check_output "$name" "$want" "$pattern"
  }
  # The temporary folder missing, or a file: doctor names the cause; check refuses to run, as for
  # every fault of the installation it finds before the road.
  while IFS='|' read -r name tmp cause todo; do
    native_in "$tmp" "doctor, TMPDIR $name" 1 "^FAIL  temp folder: $cause\. To do: $todo" doctor
    native_in "$tmp" "check, TMPDIR $name" 2 "^qelhost: the temporary folder $cause\. To do: $todo" check "$sample"
  done <<EOF
that does not exist|$work/no-such-folder|$work/no-such-folder/ does not exist|create it, or point TMP and TEMP
that is a file|$work/a-file|$work/a-file/ is a file, not a folder|point TMP and TEMP of the host's user at a folder
EOF

  # A folder where the conversion library belongs.
  mkdir -p "$work/folder-library/libQELTEXT.so" && cp "$bin/libQELALTF.so" "$work/folder-library/" || exit 1
  native_in "$work" "doctor, a folder named libQELTEXT.so" 1 \
    "^FAIL  libQELTEXT.so: .*folder-library/libQELTEXT.so is a folder, not the library. To do: remove the folder" \
    --addin "$work/folder-library/libQELALTF.so" doctor

  # A full volume, and one nearly so: a tmpfs of 64 KiB in a mount namespace of our own. Free space
  # in the unit that fits it.
  mkdir -p "$work/tmp"
  if unshare -rm true 2>/dev/null; then
    for fill in 40 64; do
      unshare -rm sh -c 'mount -t tmpfs -o size=64k none "$1" && dd if=/dev/zero of="$1/fill" bs=1k count="$2" 2>/dev/null;
                          TMPDIR=$1 "$3" doctor' sh "$work/tmp" "$fill" "$qelhost" >"$out" 2>"$err" </dev/null
      rc=$?
      if [ "$fill" -eq 40 ]; then
        check_output "doctor, 24 KiB free" 1 \
          "^FAIL  temp space: the volume is full: only 24 KiB free, too little for a document's copy and its text. To do: free space on that volume"
      else
        check_output "doctor, a full volume" 1 \
          "^FAIL  temp files: the volume is full \(0 bytes free\): cannot (make|write) a file there: No space left on device. To do: free space on that volume"
      fi
    done
  else
    echo "note: no mount namespace here (unshare -rm): the full-volume cases are not run"
  fi
  native_in "$work" "doctor, free space in a unit that fits it" 0 \
    "^OK    temp space: [1-9][0-9]*(\.[0-9])? (KiB|MiB|GiB|TiB) free$" doctor
fi

if [ "$under_wine" -eq 1 ]; then
  bin=$(dirname "$qelhost") exe=$(basename "$qelhost")
  width=$("${runner[@]}" "$qelhost" --version 2>/dev/null | sed -n 's/^qelhost [0-9.]* (\([0-9]*\)-bit).*/\1/p')
  inst=$work/inst
  maker=$fixtures/maker-like/QELTEXT.dll findings=$fixtures/findings
  # shellcheck source=installation_helpers.sh
  . "$(dirname "$0")/installation_helpers.sh"
  # case_run NAME STATUS PATTERN ARGS...: qelhost run from the installation's folder.
  case_run() {
    local name=$1 want=$2 pattern=$3
    shift 3
    (cd "$inst" && "${runner[@]}" "$qelhost" "$@" >"$out" 2>"$err")
    rc=$?
    check_output "$name" "$want" "$pattern"
  }
  # qelhost_in TMP NAME STATUS PATTERN ARGS...: qelhost with TMP and TEMP set as a user's profile
  # sets them (Wine takes them from its registry, not from the environment it is started in).
  qelhost_in() {
    local tmp=$1 name=$2 want=$3 pattern=$4
    shift 4
    "${runner[@]}" "$bin/with_temp.exe" "$tmp" "$(winpath "$qelhost")" "$@" >"$out" 2>"$err"
    rc=$?
    check_output "$name" "$want" "$pattern"
  }

  lay_out good "$bin/QELALTF.dll" "$maker"
  lay_out needs-runtime "$bin/QELALTF.dll" "$findings/needs_runtime/QELTEXT.dll"
  # The runtime present, under a name of another case: the loader's lookup ignores case, so does ours.
  lay_out has-runtime "$bin/QELALTF.dll" "$findings/needs_runtime/QELTEXT.dll" "$findings/runtime/QELRT99.dll:qelrt99.DLL"
  lay_out failing-init "$bin/QELALTF.dll" "$findings/failing_init/QELTEXT.dll"
  lay_out folder-library "$bin/QELALTF.dll"
  mkdir -p "$inst/folder-library/QELTEXT.dll" "$inst/tmp"

  # Each broken installation: doctor fails it (1) with its cause and what to do; check, extract and
  # recognize refuse to load it (2) with the same words.
  while IFS='|' read -r name folder finding cause; do
    case_run "doctor: $name" 1 "^FAIL  $finding: .*$cause" --addin "$inst/$folder/QELALTF.dll" doctor
    for command in check extract recognize; do
      case_run "$command: $name" 2 "^qelhost: cannot load the add-in .*$cause" --addin "$inst/$folder/QELALTF.dll" $command "$sample"
      [ "$(wc -l <"$err")" -eq 1 ] || fail "$command: $name: not a one-line message: $(cat "$err")"
    done
  done <<EOF
a runtime QELTEXT.dll needs is missing|needs-runtime|QELTEXT.dll imports|QELTEXT.dll needs QELRT99.dll, which is not in .*needs-runtime.{1,2}(, [^,]*)* or the system folders. To do: install what the maker's library needs
a folder named QELTEXT.dll|folder-library|QELTEXT.dll|folder-library.QELTEXT.dll is a folder, not the library. To do: remove the folder and put the maker's $width-bit QELTEXT.dll there
EOF
  case_run "doctor: the runtime QELTEXT.dll needs, present" 0 "^OK    QELTEXT.dll loaded: .*has-runtime" \
    --addin "$inst/has-runtime/QELALTF.dll" doctor

  # A DllMain that fails: whose it was, found by loading each module alone.
  init_failed="QELTEXT.dll refused to load: its initialization \(DllMain\) failed \(error 1114\). To do: reinstall the maker's library"
  for command in check extract recognize; do
    case_run "$command: QELTEXT.dll's DllMain fails" 2 "^qelhost: cannot load the add-in .*failing-init.QELALTF.dll: $init_failed" \
      --addin "$inst/failing-init/QELALTF.dll" $command "$sample"
  done
  case_run "doctor: QELTEXT.dll's DllMain fails" 1 "^FAIL  load: .*DllMain.*1114" --addin "$inst/failing-init/QELALTF.dll" doctor

  # The temporary folder missing, or a file: the cause and what to do; check refuses to run (2), as
  # for every fault of the installation it finds before the road.
  while IFS='|' read -r name tmp cause todo; do
    qelhost_in "$tmp" "doctor, TEMP $name" 1 "^FAIL  temp folder: $cause\. To do: $todo" \
      --addin "$(winpath "$inst/good/QELALTF.dll")" doctor
    qelhost_in "$tmp" "check, TEMP $name" 2 "^qelhost: the temporary folder $cause\. To do: $todo" \
      --addin "$(winpath "$inst/good/QELALTF.dll")" check "$(winpath "$sample")"
  done <<EOF
that does not exist|$(winpath "$work/no-such-folder")|.*no-such-folder.? does not exist|create it, or point TMP and TEMP
that is a file|$(winpath "$work/a-file")|.*a-file.? is a file, not a folder|point TMP and TEMP of the host's user at a folder
EOF
  qelhost_in "$(winpath "$inst/tmp")" "doctor, free space in a unit that fits it" 0 \
    "^OK    temp space: [1-9][0-9]*(\.[0-9])? (KiB|MiB|GiB|TiB) free$" --addin "$(winpath "$inst/good/QELALTF.dll")" doctor
fi

# ---- isolation: whether it is on and where that comes from, and the helper it needs ----
# The settings as the add-in reads them (the environment natively; under Wine the policy key, the
# environment and the machine key, in that order), the helper beside the add-in, and, with
# isolation on, doctor's library call and document through the helper.
bin=$(dirname "$qelhost")
if [ "$under_wine" -eq 1 ]; then
  add_in=QELALTF.dll library=$fixtures/maker-like/QELTEXT.dll helper=QELALTF-convert.exe
else
  add_in=libQELALTF.so library=$bin/libQELTEXT.so helper=QELALTF-convert
fi
iso=$work/isolation
mkdir -p "$iso/with-helper" "$iso/no-helper" "$iso/tmp" || exit 1
if ! cp "$bin/$add_in" "$library" "$bin/$helper" "$iso/with-helper/" || ! cp "$bin/$add_in" "$library" "$iso/no-helper/"; then
  fail "isolation: cannot lay out the installations (is $helper built beside qelhost?)"
fi
printf 'QEL1\nisolated text\n' >"$iso/doc.qel"
# reg ARGS...: Wine's reg.exe in the test's prefix, on the 64-bit view both widths of the add-in read.
reg() { "${runner[@]}" reg "$@" /reg:64 /f >/dev/null 2>&1; }
clear_keys() { reg delete 'HKLM\SOFTWARE\Policies\QELALTF'; reg delete 'HKLM\SOFTWARE\QELALTF'; }
[ "$under_wine" -eq 1 ] && { clear_keys; trap clear_keys EXIT; }
# iso_case NAME FOLDER STATUS SETTING... -- PATTERN...: doctor of FOLDER's add-in with the document, each
# SETTING an environment variable (VAR=VALUE) or, under Wine, a registry value
# (policy|machine:NAME:TYPE:DATA) set for this case alone; its status, and each PATTERN in its output.
iso_case() {
  local name=$1 folder=$iso/$2 want=$3 environment=() setting key pattern
  shift 3
  while [ "$1" != -- ]; do
    setting=$1
    shift
    case $setting in
      policy:* | machine:*)
        key='HKLM\SOFTWARE\QELALTF'
        [ "${setting%%:*}" = policy ] && key='HKLM\SOFTWARE\Policies\QELALTF'
        IFS=: read -r _ value_name type data <<<"$setting"
        reg add "$key" /v "$value_name" /t "$type" /d "$data" || fail "isolation, $name: cannot set $setting" ;;
      *) environment+=("$setting") ;;
    esac
  done
  shift
  if [ "$under_wine" -eq 1 ]; then
    env ${environment[@]+"${environment[@]}"} "${runner[@]}" "$bin/with_temp.exe" "$(winpath "$iso/tmp")" \
      "$(winpath "$qelhost")" --addin "$(winpath "$folder/$add_in")" doctor "$(winpath "$iso/doc.qel")" >"$out" 2>"$err"
    rc=$?
    clear_keys
  else
    env ${environment[@]+"${environment[@]}"} TMPDIR="$iso/tmp" "$qelhost" --addin "$folder/$add_in" doctor "$iso/doc.qel" >"$out" 2>"$err"
    rc=$?
  fi
  for pattern in "$@"; do
    check_output "isolation, $name" "$want" "$pattern"
    [ "$rc" -eq "$want" ] || break
  done
  [ -z "$(ls -A "$iso/tmp")" ] || fail "isolation, $name: left in the temporary folder: $(ls -A "$iso/tmp")"
}
helper_re=${helper//./\\.}
on_env="on, set by qelhost's environment \(QELALTF_ISOLATE_CONVERSION=1; a host decides by its own\)"
through_helper="^OK    library call: .* answered when asked to recognize a few bytes \(not a document, rightly\), in the add-in's helper process $helper_re \(process [0-9]+\)$"
# What a call may take and how many documents a helper serves, unless set.
limit_default="a call may take 30 s plus 2 s per MiB of its document"
documents_default="(helpers serve documents without limit|a fresh helper for every document|a fresh helper after every [0-9]+ documents)"
# A helper's memory and its confinement, unless set.
confinement_default="a helper may take [0-9]+ MiB; helpers are confined"
# longest WHERE: the base held to the longest the add-in takes, set by WHERE (a pattern).
longest() { printf '86400 s \\(%s, held to the longest the add-in takes\\)' "$1"; }
iso_case "off, not set" with-helper 0 -- "^OK    isolation: off \(not set\)$" "^OK    helper: .*with-helper.$helper_re \(beside the add-in\)$" \
  "^OK    library call: .*, in this process: isolation is off$" "^OK    document: .*doc.qel: 14 bytes"
iso_case "on by the environment" with-helper 0 QELALTF_ISOLATE_CONVERSION=1 -- \
  "^OK    isolation: $on_env; $limit_default; $documents_default; $confinement_default$" "$through_helper" \
  "^OK    instance: made and destroyed$" "^OK    document: .*doc.qel: 14 bytes" "^doctor: [0-9]+ OK, 0 WARN, 0 FAIL"
iso_case "on by any number but 0, spaces around it" with-helper 0 "QELALTF_ISOLATE_CONVERSION= 2 " -- \
  "^OK    isolation: on, set by qelhost's environment \(QELALTF_ISOLATE_CONVERSION=2; a host decides by its own\); " \
  "$through_helper"
iso_case "off by the environment, a time limit and helper documents set" with-helper 0 QELALTF_ISOLATE_CONVERSION=0 \
  QELALTF_CONVERSION_TIMEOUT_SECONDS=45 QELALTF_HELPER_DOCUMENTS=5 -- \
  "^OK    isolation: off, set by qelhost's environment \(QELALTF_ISOLATE_CONVERSION=0; a host decides by its own\); QELALTF_CONVERSION_TIMEOUT_SECONDS of qelhost's environment and QELALTF_HELPER_DOCUMENTS of qelhost's environment count only with isolation on$"
iso_case "on by the environment, a time limit and helper documents set" with-helper 0 QELALTF_ISOLATE_CONVERSION=1 \
  QELALTF_CONVERSION_TIMEOUT_SECONDS=45 QELALTF_HELPER_DOCUMENTS=3 -- \
  "^OK    isolation: $on_env; a call may take 45 s \(QELALTF_CONVERSION_TIMEOUT_SECONDS of qelhost's environment\) plus 2 s per MiB of its document; a fresh helper after every 3 documents \(QELALTF_HELPER_DOCUMENTS of qelhost's environment\); $confinement_default$" \
  "$through_helper"
iso_case "on by the environment, its memory and confinement set" with-helper 0 QELALTF_ISOLATE_CONVERSION=1 \
  QELALTF_HELPER_MEMORY_MIB=1024 QELALTF_CONFINE_HELPER=0 -- \
  "^OK    isolation: $on_env; $limit_default; $documents_default; a helper may take 1024 MiB \(QELALTF_HELPER_MEMORY_MIB of qelhost's environment\); helpers are NOT confined \(QELALTF_CONFINE_HELPER of qelhost's environment\)$" \
  "$through_helper"
# A time limit of more digits than any DWORD holds: held to the longest, as the registry's is.
iso_case "a time limit past 4294967295 in the environment" with-helper 0 QELALTF_ISOLATE_CONVERSION=1 \
  QELALTF_CONVERSION_TIMEOUT_SECONDS=99999999999 QELALTF_HELPER_DOCUMENTS=1 -- \
  "^OK    isolation: $on_env; a call may take $(longest "QELALTF_CONVERSION_TIMEOUT_SECONDS of qelhost's environment") plus 2 s per MiB of its document; a fresh helper for every document \(QELALTF_HELPER_DOCUMENTS of qelhost's environment\); $confinement_default$" \
  "^doctor: [0-9]+ OK, 0 WARN, 0 FAIL"
iso_case "malformed values" with-helper 0 QELALTF_ISOLATE_CONVERSION=yes QELALTF_CONVERSION_TIMEOUT_SECONDS=soon QELALTF_HELPER_DOCUMENTS= -- \
  "^OK    isolation: off \(not set\)$" \
  "^WARN  isolation setting: QELALTF_ISOLATE_CONVERSION in qelhost's environment is \"yes\", which is no number, so the add-in passes over it and takes the next setting, or none. To do: set it to 1 \(on\) or 0 \(off\), or remove it, in the environment of every host that sets it$" \
  "^WARN  isolation setting: QELALTF_CONVERSION_TIMEOUT_SECONDS in qelhost's environment is \"soon\", which is no number, .*To do: set it to whole seconds, such as 120 \(0 for the default\), or remove it" \
  "^WARN  isolation setting: QELALTF_HELPER_DOCUMENTS in qelhost's environment is empty, .*To do: set it to a number of documents, such as 1 for a fresh helper for every document \(0 for the default\), or remove it"
iso_case "malformed memory and confinement" with-helper 0 QELALTF_HELPER_MEMORY_MIB=lots QELALTF_CONFINE_HELPER=no -- \
  "^WARN  isolation setting: QELALTF_HELPER_MEMORY_MIB in qelhost's environment is \"lots\", which is no number, .*To do: set it to MiB, such as 1024 \(0 for the default\), or remove it" \
  "^WARN  isolation setting: QELALTF_CONFINE_HELPER in qelhost's environment is \"no\", which is no number, .*To do: set it to 1 \(on\) or 0 \(off\), or remove it"
iso_case "on, the helper missing" no-helper 1 QELALTF_ISOLATE_CONVERSION=1 -- \
  "^FAIL  helper: no $helper_re beside the add-in, in .*no-helper.: every call of the library fails. To do: copy $helper_re from .* beside the add-in, in .*no-helper.?, or turn isolation off$" \
  "^FAIL  helper: the add-in answered, when asked to recognize a few bytes that begin no document: conversion is isolated, but there is no QELALTF-convert.exe beside QELALTF.dll.*\(error 0x2051000A\). To do: copy $helper_re of the package beside the add-in, or turn isolation off" \
  "^FAIL  document: not tried"
iso_case "off, the helper missing" no-helper 0 -- \
  "^WARN  helper: no $helper_re beside the add-in, in .*no-helper.?; isolation is off, so no host starts it now, but one that turns it on for itself \(QELALTF_ISOLATE_CONVERSION=1\) would get no text"
if [ "$under_wine" -eq 1 ]; then
  iso_case "on by the machine key" with-helper 0 machine:IsolateConversion:REG_DWORD:1 -- \
    "^OK    isolation: on, set by HKLM\\\\SOFTWARE\\\\QELALTF \(IsolateConversion\); $limit_default; $documents_default; $confinement_default$" \
    "$through_helper"
  iso_case "on by the policy key, its time limit set" with-helper 0 policy:IsolateConversion:REG_DWORD:1 \
    policy:ConversionTimeoutSeconds:REG_DWORD:45 machine:IsolateConversion:REG_DWORD:0 -- \
    '^OK    isolation: on, set by HKLM\\SOFTWARE\\Policies\\QELALTF \(IsolateConversion\), which wins over IsolateConversion 0 of HKLM\\SOFTWARE\\QELALTF; a call may take 45 s \(ConversionTimeoutSeconds of HKLM\\SOFTWARE\\Policies\\QELALTF\) plus 2 s per MiB' \
    "$through_helper"
  iso_case "the policy over the environment" with-helper 0 policy:IsolateConversion:REG_DWORD:0 QELALTF_ISOLATE_CONVERSION=1 -- \
    "^OK    isolation: off, set by HKLM.SOFTWARE.Policies.QELALTF \(IsolateConversion\), which wins over QELALTF_ISOLATE_CONVERSION=1 of qelhost's environment$" \
    "^OK    library call: .*, in this process: isolation is off$"
  iso_case "the environment over the machine key" with-helper 0 machine:IsolateConversion:REG_DWORD:1 QELALTF_ISOLATE_CONVERSION=0 -- \
    "^OK    isolation: off, set by qelhost's environment \(QELALTF_ISOLATE_CONVERSION=0; a host decides by its own\), which wins over IsolateConversion 1 of HKLM.SOFTWARE.QELALTF$"
  # Strings, as reg add writes without /t and deployment tools often do, count as DWORDs do.
  iso_case "on by a string (REG_SZ) in the machine key" with-helper 0 machine:IsolateConversion:REG_SZ:1 -- \
    "^OK    isolation: on, set by HKLM\\\\SOFTWARE\\\\QELALTF \(IsolateConversion\); $limit_default; $documents_default; $confinement_default$" \
    "$through_helper" "^doctor: [0-9]+ OK, 0 WARN, 0 FAIL"
  iso_case "a time limit of 4294967295, and helper documents as a string" with-helper 0 policy:IsolateConversion:REG_SZ:1 \
    machine:ConversionTimeoutSeconds:REG_DWORD:4294967295 policy:HelperDocuments:REG_SZ:1 -- \
    "^OK    isolation: on, set by HKLM\\\\SOFTWARE\\\\Policies\\\\QELALTF \(IsolateConversion\); a call may take $(longest 'ConversionTimeoutSeconds of HKLM\\SOFTWARE\\QELALTF') plus 2 s per MiB of its document; a fresh helper for every document \(HelperDocuments of HKLM\\\\SOFTWARE\\\\Policies\\\\QELALTF\); $confinement_default$" \
    "$through_helper" "^doctor: [0-9]+ OK, 0 WARN, 0 FAIL"
  iso_case "helper documents as a DWORD, a time limit as a string" with-helper 0 machine:IsolateConversion:REG_DWORD:1 \
    machine:HelperDocuments:REG_DWORD:25 machine:ConversionTimeoutSeconds:REG_SZ:99999999999 -- \
    "^OK    isolation: on, set by HKLM\\\\SOFTWARE\\\\QELALTF \(IsolateConversion\); a call may take $(longest 'ConversionTimeoutSeconds of HKLM\\SOFTWARE\\QELALTF') plus 2 s per MiB of its document; a fresh helper after every 25 documents \(HelperDocuments of HKLM\\\\SOFTWARE\\\\QELALTF\); $confinement_default$"
  iso_case "registry values still passed over" with-helper 0 machine:IsolateConversion:REG_SZ:yes \
    policy:ConversionTimeoutSeconds:REG_BINARY:2d000000 machine:HelperDocuments:REG_QWORD:1 -- \
    "^OK    isolation: off \(not set\)$" \
    '^WARN  isolation setting: IsolateConversion in HKLM\\SOFTWARE\\QELALTF is the string "yes" \(REG_SZ\), which is no number, so the add-in passes over it and takes the next setting, or none. To do: write it as a DWORD or a string, 1 \(on\) or 0 \(off\): reg add HKLM\\SOFTWARE\\QELALTF /v IsolateConversion /t REG_DWORD /d 1 /reg:64 /f$' \
    '^WARN  isolation setting: ConversionTimeoutSeconds in HKLM\\SOFTWARE\\Policies\\QELALTF is REG_BINARY data of 4 bytes, neither a DWORD nor a string, .*To do: make it a DWORD or a string in the Group Policy that writes it: whole seconds, such as 120 \(0 for the default\)$' \
    '^WARN  isolation setting: HelperDocuments in HKLM\\SOFTWARE\\QELALTF is REG_QWORD data of 8 bytes, neither a DWORD nor a string, .*To do: write it as a DWORD or a string, a number of documents, .*: reg add HKLM\\SOFTWARE\\QELALTF /v HelperDocuments /t REG_DWORD /d 1 /reg:64 /f$'
  iso_case "off by the policy, the helper missing" no-helper 0 policy:IsolateConversion:REG_DWORD:0 -- \
    "^WARN  helper: no $helper_re beside the add-in, .*; isolation is off by policy, so no host starts it"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures qelhost finding case(s) failed"
  exit 1
fi
echo "qelhost findings: every case passed"
