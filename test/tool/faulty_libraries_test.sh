#!/usr/bin/env bash
# qelhost over installations that cannot work, or work beside a library that misbehaves: each
# conversion library of the faulty table (one fault compiled in each), a folder named QELTEXT.dll,
# and the add-in's own stack-guard fast fail, through doctor with and without a document, check,
# extract (to standard output and to OUT) and recognize. Each run's exit status, a phrase of its
# finding, what it left beside OUT and in its temporary folder, and whether a process of it is left;
# then the library's faults again with conversion isolated in the add-in's helper process, which
# the add-in must answer with its reasons while qelhost's probe lives on; then qelhost killed while
# its probe hangs, which must take the probe with it.
# Usage: faulty_libraries_test.sh QELHOST SAMPLE FAULTY_ADDIN FIXTURES WORK_DIR [RUNNER]
#   FAULTY_ADDIN  test/tool's add-in that fails on purpose (QELHOST_FAULT=fastfail)
#   FIXTURES      the faulty libraries, FIXTURES/<fault>/QELTEXT.dll (natively libQELTEXT.so)
#   RUNNER        what runs the program, e.g. a build tree's wine-run; none natively
set -u
# Every run starts in the work folder, where no library lies, so the paths are made whole first.
qelhost=$(realpath -m "$1") sample=$(realpath -m "$2") faulty_addin=$(realpath -m "$3")
fixtures=$(realpath -m "$4") work=$(realpath -m "$5")
runner=()
[ $# -ge 6 ] && [ -n "$6" ] && runner=("$(realpath -m "$6")")
under_wine=$([ ${#runner[@]} -gt 0 ] && echo 1 || echo 0)
bin=$(dirname "$qelhost")
started=$SECONDS

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
tail -n +2 "$sample" >"$work/sample.expected"
out=$work/stdout err=$work/stderr
# No run may outlast this, whatever qelhost does (a fast fail under Wine can start its debugger).
bound=120
marker="  printed by the add-in's process: "

winpath() { printf 'Z:%s' "${1//\//\\}"; }
if [ "$under_wine" -eq 1 ]; then
  addin_name=QELALTF.dll lib=QELTEXT.dll runtime=QELRT99.dll helper_name=QELALTF-convert.exe
  # The probe's runtime tells abort() apart from an exit of the library's own, where the library
  # shares that runtime, as these fixtures do; a library with a runtime of its own ends with 3.
  abort_end="when asked to recognize a document: an abort \(fatal application exit, 0x40000015\)"
  crash_end="the conversion library $lib crashed when asked to open and convert a document: an access violation \(0xC0000005\)"
  overflow_end="crashed when asked to open and convert a document: a stack overflow \(0xC00000FD\)"
  fastfail_end="a stack buffer overrun detected \(fast fail, 0xC0000409\)"
  missing_runtime="$lib needs $runtime, which is not in"
else
  addin_name=libQELALTF.so lib=libQELTEXT.so runtime=libQELRT99.so helper_name=QELALTF-convert
  abort_end="when asked to recognize a document: an abort \(signal SIGABRT\)"
  crash_end="the conversion library $lib crashed when asked to open and convert a document: a segmentation fault \(signal SIGSEGV\)"
  overflow_end="crashed when asked to open and convert a document: a [a-z ]+ \(signal SIGSEGV\)"
  fastfail_end="an abort \(signal SIGABRT\)"
  # No ELF file is read natively: the loader names what it did not find.
  missing_runtime="$runtime: cannot open shared object file"
fi
ended() { printf '%s ended the process \\(exit code %s\\) when asked to %s' "$lib" "$1" "$2"; }
skipped="^SKIP  conversion: not tried without a document \(give one: qelhost doctor FILE\)"

# ---- installations: the add-in of the build and one faulty piece each ----
inst=$work/inst
# install CASE ADDIN LIBRARY: a folder holding the add-in, the library and the add-in's helper.
install() {
  mkdir -p "$inst/$1" "$work/tmp/$1" "$work/out/$1" && cp "$2" "$inst/$1/$addin_name" || exit 1
  [ -z "$3" ] || cp "$3" "$inst/$1/$lib" || exit 1
  [ ! -e "$bin/$helper_name" ] || cp "$bin/$helper_name" "$inst/$1/" || exit 1
}
for folder in "$fixtures"/*/; do
  fault=$(basename "$folder")
  install "$fault" "$bin/$addin_name" "$folder/$lib"
done
# A folder where the library belongs, as an archive unpacked one level too deep leaves it.
install folder "$bin/$addin_name" ""
mkdir -p "$inst/folder/$lib" && cp "$bin/$lib" "$inst/folder/$lib/" || exit 1
install fastfail "$faulty_addin" "$bin/$lib"

# ---- processes ----
# qelhost_processes FOLDER: "PID START" of each qelhost process (the program, or a probe it started)
# or helper of the add-in's, or process a library started in their name, whose command line names
# FOLDER, as either system spells it.
qelhost_processes() {
  local file pid first
  for file in $(grep -lasF -e "$1" -e "$(winpath "$1")" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${file#/proc/} pid=${pid%/cmdline}
    # Its program's name: natively the first word of its command line (a probe started through
    # /proc/self/exe is named "exe" by the system), under Wine the name Wine gives it.
    first=$(tr '\0' '\n' <"$file" 2>/dev/null | head -n 1)
    case ${first##*/}:$(cat "/proc/$pid/comm" 2>/dev/null) in
      qelhost:* | *:qelhost | *:qelhost.exe | QELALTF-convert:* | *:QELALTF-convert | *:QELALTF-convert.exe) ;;
      # What a library of the table started outside the probe's containment (escapes, Windows).
      *:rundll32.exe) ;;
      *) continue ;;
    esac
    echo "$pid $(awk '{ print $22 }' "/proc/$pid/stat" 2>/dev/null)"
  done
}
# running PID...: whether any of these processes still runs (an ended one not yet reaped does not).
running() {
  local pid
  for pid in "$@"; do
    [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] || [ ! -e "/proc/$pid" ] || return 0
  done
  return 1
}
# no_process_left WHAT FOLDER SECONDS: fails, and ends them, when qelhost processes naming FOLDER
# are still there after SECONDS.
no_process_left() {
  local what=$1 folder=$2 deadline=$((SECONDS + $3)) left
  while left=$(qelhost_processes "$folder") && [ -n "$left" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  [ -z "$left" ] && return 0
  fail "$what: a process of qelhost is left running: $(for pid in $(cut -d' ' -f1 <<<"$left"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null; echo; done)"
  for pid in $(cut -d' ' -f1 <<<"$left"); do kill -KILL "$pid" 2>/dev/null; done
}

# start_qelhost CASE ENV... -- ARGS...: qelhost ARGS with CASE's add-in, in CASE's temporary folder
# (TMP and TEMP under Wine, set by with_temp as a user's profile sets them: Wine takes them from its
# registry, not from the environment it is started in; TMPDIR natively), bounded in time; standard output in
# $out, standard error in $err. Run in the background by the caller when it ends with &.
start_qelhost() {
  local case=$1 tmp=$work/tmp/$1 environment=() arguments=() argument
  shift
  while [ "$1" != "--" ]; do environment+=("$1"); shift; done
  shift
  if [ "$under_wine" -eq 1 ]; then
    for argument in --addin "$inst/$case/$addin_name" "$@"; do
      [ "${argument#/}" != "$argument" ] && argument=$(winpath "$argument")
      arguments+=("$argument")
    done
    env ${environment[@]+"${environment[@]}"} timeout -k 5 "$bound" "${runner[@]}" "$bin/with_temp.exe" \
      "$(winpath "$tmp")" "$(winpath "$qelhost")" "${arguments[@]}" >"$out" 2>"$err"
  else
    env ${environment[@]+"${environment[@]}"} TMPDIR="$tmp" timeout -k 5 "$bound" \
      "$qelhost" --addin "$inst/$case/$addin_name" "$@" >"$out" 2>"$err"
  fi
}

# What a run left in its temporary folder: the add-in's names (qel*, txt*).
left_in_temp() {
  local file
  for file in "$work/tmp/$1"/qel* "$work/tmp/$1"/txt*; do
    [ ! -e "$file" ] || basename "$file"
  done
}

# ---- the table ----
# run_row FAULT COMMAND STATUS PHRASE: one command over FAULT's installation, and what it must show.
run_row() {
  local fault=$1 command=$2 want=$3 phrase=$4 name="$1, $2$row_note" environment=() arguments=() phrases=() text left file
  local output=$work/out/$fault/text.txt
  [ "$fault" = fastfail ] && environment=(QELHOST_FAULT=fastfail)
  environment+=(${row_environment[@]+"${row_environment[@]}"})
  case $command in
    doctor) arguments=(doctor) ;;
    doctor-doc) arguments=(doctor "$sample") ;;
    check | extract | recognize) arguments=("$command" "$sample") ;;
    extract-o) arguments=(extract "$sample" -o "$output") ;;
  esac
  # A finding that fails names the fault; a run that passes says what passed.
  if [ "$want" -ne 0 ]; then
    case $command in
      doctor*) phrases=("^FAIL  .*$phrase") ;;
      *) phrases=("$phrase") ;;
    esac
  else
    case $fault/$command in
      noisy/doctor) phrases=("$skipped" "^${marker}FAIL  add-in: planted by the library") ;;
      noisy/doctor-doc | noisy/check) phrases=("^${marker}doctor: 9 OK, 0 WARN, 0 FAIL: this installation works") ;;
      # The folder changed under the document, which was named whole: it converts, with a warning.
      sets-folder/doctor*) phrases=("^WARN  surroundings: the current folder of the process running the add-in changed when asked to recognize a document") ;;
      sets-folder/check) phrases=("^warning: +surroundings: the current folder of the process running the add-in changed") ;;
      sets-folder/*) phrases=("^qelhost: warning: the current folder of the process running the add-in changed") ;;
      prints-100mb/*) phrases=("the add-in's process printed [0-9]+ more bytes, not shown") ;;
      # Escapes shown as text, never sent to the terminal.
      prints-escapes/*) phrases=("^${marker}.x1B.2K.x1B.1GOK    library call: planted by the library") ;;
      # What the unload left, named by the commands that pass: the text is right, the file a warning.
      leaves-file-unload/*) phrases=("^qelhost: warning: 1 temporary file left: qelDEAD.tmp") ;;
      escapes/*) [ -z "$row_note" ] && phrases=("^${marker}could not open qelhost's process to start one in its name \(error 5; planted by the library\)") ;;
      */doctor) phrases=("$skipped") ;;
      */recognize) phrases=(": recognized") ;;
    esac
  fi

  # A hang costs the time limit, so the hangs get a short one; the others one that a slow machine
  # under load never reaches.
  local limit=20
  [ "${fault#hang-}" != "$fault" ] && limit=$hang_limit
  start_qelhost "$fault" ${environment[@]+"${environment[@]}"} -- --timeout "$limit" "${arguments[@]}"
  rc=$?
  text=$(cat "$out" "$err" | tr -d '\r')
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    fail "$name: qelhost did not end within $bound seconds: $(head -c 1500 <<<"$text")"
  elif [ "$rc" -ne "$want" ]; then
    fail "$name: exit status $rc, expected $want: $(head -c 1500 <<<"$text")"
  fi
  for phrase in ${phrases[@]+"${phrases[@]}"}; do
    grep -qE -- "$phrase" <<<"$text" || fail "$name: the output does not match /$phrase/: $(head -c 1500 <<<"$text")"
  done
  # What the library printed is shown only as its own, never as a finding or a summary of ours.
  # (doctor's own summary is judged below.)
  local unmarked='planted by the library'
  [ "${command#doctor}" = "$command" ] && unmarked+='|^doctor: '
  grep -v "^$marker" <<<"$text" | grep -qE "$unmarked" \
    && fail "$name: a line the library printed is not marked as its own: $(head -c 1500 <<<"$text")"
  # doctor: one summary, the report's last line, and a FAIL counted where it fails.
  if [ "${command#doctor}" != "$command" ]; then
    local summaries last
    summaries=$(tr -d '\r' <"$out" | grep -c '^doctor: ') last=$(tr -d '\r' <"$out" | grep -v '^$' | tail -n 1)
    if [ "$summaries" -ne 1 ] || [ "${last#doctor: }" = "$last" ]; then
      fail "$name: not one summary, last ($summaries lines begin 'doctor: '; the last line: '$last')"
    elif [ "$want" -eq 0 ] && ! grep -qE '^doctor: [0-9]+ OK, [0-9]+ WARN, 0 FAIL: this installation works' <<<"$last"; then
      fail "$name: the summary does not say it works: '$last'"
    elif [ "$want" -ne 0 ] && ! grep -qE '^doctor: [0-9]+ OK, [0-9]+ WARN, [1-9][0-9]* FAIL' <<<"$last"; then
      fail "$name: the summary counts no FAIL: '$last'"
    fi
  fi
  # extract: the text byte for byte, or nothing; no OUT and no part of one after a failure.
  case $command/$want in
    extract/0) cmp -s "$out" "$work/sample.expected" || fail "$name: standard output is not the text: $(head -c 1500 "$out")" ;;
    extract/*) [ ! -s "$out" ] || fail "$name: a failed extraction wrote to standard output: $(head -c 1500 "$out")" ;;
    extract-o/0)
      cmp -s "$output" "$work/sample.expected" || fail "$name: OUT is not the text"
      [ ! -s "$out" ] || fail "$name: extract -o wrote to standard output: $(head -c 1500 "$out")" ;;
    extract-o/*) [ -z "$(ls -A "$work/out/$fault")" ] || fail "$name: a failed extraction left beside OUT: $(ls -A "$work/out/$fault")" ;;
  esac
  rm -f "$work/out/$fault/"* "$work/out/$fault/".??* 2>/dev/null
  # What a run left in the temporary folder, seen once its process has ended, is named by every
  # command; only a failed run, or the library that leaves a file as it is unloaded, leaves any.
  # Either way the suite clears the folder before the next run.
  left=$(left_in_temp "$fault")
  if [ -n "$left" ] && [ "$fault" != leaves-file-unload ] && { [ "$want" -eq 0 ] || [ ${#row_environment[@]} -gt 0 ]; }; then
    fail "$name: left in the temporary folder: $left"
  elif [ -n "$left" ]; then
    grep -qE "temporary files? left: " <<<"$text" || fail "$name: its report does not say what it left in the temporary folder (${left//$'\n'/ })"
    for file in $left; do
      grep -qF -- "$file" <<<"$text" || fail "$name: its report does not name $file, which it left in the temporary folder"
    done
  fi
  rm -rf "${work:?}/tmp/$fault/"* "$work/tmp/$fault/".??* 2>/dev/null
  no_process_left "$name" "$inst/$fault" 2
}

# A process started outside the probe's containment: natively one that left the process group,
# which qelhost names and ends; on Windows one named a child of qelhost's process, which that
# process refuses the library (its DACL), so that nothing escapes (and a process started in the
# probe's job ends with it). With isolation on the library runs in a confined helper, which may
# start no process at all (natively the kernel refuses it; on Windows its job): nothing escapes.
if [ "$under_wine" -eq 1 ]; then
  escapes_row="escapes|all||0|0|0|0|0|0"
else
  escapes_row="escapes|all|the process running the add-in started [12] process(es)? outside its process group, each in a session of its own, still running once it had ended: .*; qelhost ended|1|1|1|1|1|2"
fi
row_note='' row_environment=() hang_limit=2
# Each fault through each command: the exit status ('-': not run; a hang costs the time limit, so
# the hangs run only where they tell something) and the phrase of the finding where it fails.
# Statuses where the installation cannot work: a fault met in a call fails doctor, check and
# extract with 1, recognize with 2; a file that cannot be loaded fails doctor with 1 and the others
# with 2. A fault only in conversion passes doctor without a document (which says it did not try)
# and recognize. The noisy library works, and its lines are shown marked as its own.
while IFS='|' read -r fault where phrase doctor doctor_doc check extract extract_o recognize; do
  [ "$where" = windows ] && [ "$under_wine" -eq 0 ] && continue
  [ -d "$inst/$fault" ] || { fail "$fault: no such installation (is its library built in $fixtures?)"; continue; }
  for column in doctor:$doctor doctor-doc:$doctor_doc check:$check extract:$extract extract-o:$extract_o recognize:$recognize; do
    [ "${column#*:}" = - ] || run_row "$fault" "${column%%:*}" "${column#*:}" "$phrase"
  done
done <<EOF
exit0-recognize|all|$(ended 0 "recognize a document")|1|1|1|1|1|2
exit3-recognize|all|$(ended 3 "recognize a document")|1|1|1|1|1|2
abort-recognize|all|$abort_end|1|1|1|1|1|2
exit0-convert|all|$(ended 0 "open and convert a document")|0|1|1|1|1|0
exit3-convert|all|$(ended 3 "open and convert a document")|0|1|1|1|1|0
stackoverflow-convert|all|$overflow_end|0|1|1|1|1|0
crash-convert|all|$crash_end|0|1|1|1|1|0
hang-convert|all|no answer within 2 seconds when asked to open and convert a document|0|1|1|-|1|0
hang-chatter-convert|all|no answer within 2 seconds when asked to open and convert a document|0|-|1|-|-|0
hang-unload|all|no answer within 2 seconds when the add-in and $lib were unloaded|1|-|1|1|1|-
noisy|all||0|0|0|0|0|0
missing-import|all|$missing_runtime|1|1|2|2|2|2
dllmain-fails|windows|$lib refused to load: its initialization \(DllMain\) failed|1|1|2|2|2|2
folder|all|$lib is a folder, not the library|1|1|2|2|2|2
fastfail|all|$fastfail_end|1|1|1|1|1|2
hang-attach-chatter|all|no answer within 2 seconds|1|-|1|-|-|-
sets-folder|all||0|0|0|0|0|0
prints-100mb|all||0|0|0|0|0|0
prints-escapes|all||0|0|0|0|0|0
closes-handles|all|the channel between qelhost and the process running the add-in was closed when asked to recognize a document|1|1|1|1|1|2
leaves-file-unload|all|temporary file left: qelDEAD.tmp|1|1|1|0|0|0
$escapes_row
EOF

# ---- what the library does to the process around it ----
# A document named by a path relative to the folder qelhost started in converts, though the library
# changes the process's current folder.
cp "$sample" "$work/relative.qel" || exit 1
for command in doctor check extract; do
  start_qelhost sets-folder -- "$command" relative.qel
  rc=$? text=$(cat "$out" "$err" | tr -d '\r')
  [ "$rc" -eq 0 ] || fail "sets-folder, $command of a relative path: exit status $rc, expected 0: $(head -c 1500 <<<"$text")"
  grep -q "surroundings: the current folder\|warning: the current folder" <<<"$text" \
    || fail "sets-folder, $command of a relative path: the change of the current folder is not named: $(head -c 1500 <<<"$text")"
done
rm -rf "${work:?}/tmp/sets-folder/"*
# A library that points the temporary folder elsewhere and crashes: the files left there are named.
other_temp=$work/other-temp
mkdir -p "$other_temp"
other_value=$other_temp
[ "$under_wine" -eq 1 ] && other_value=$(winpath "$other_temp")
for command in doctor-doc check; do
  row_environment=(QELHOST_OTHER_TEMP="$other_value")
  run_row sets-temp-crash "$command" 1 "crashed when asked to open and convert a document"
  text=$(cat "$out" "$err" | tr -d '\r') left=$(ls -A "$other_temp")
  [ -n "$left" ] || fail "sets-temp-crash, $command: nothing was left in the folder the library chose, so nothing could be named"
  for file in $left; do
    grep -qF -- "$file" <<<"$text" || fail "sets-temp-crash, $command: $file, left in the folder the library chose, is not named: $(head -c 1500 <<<"$text")"
  done
  grep -q "changed when asked to recognize a document" <<<"$text" \
    || fail "sets-temp-crash, $command: the temporary folder's change is not named: $(head -c 1500 <<<"$text")"
  rm -rf "${other_temp:?}/"*
done
row_environment=()

# ---- what a library prints: capped, escaped, and the same verdict wherever qelhost's output goes ----
for target in file pipe null; do
  saved_out=$out
  case $target in
    file) start_qelhost prints-100mb -- check "$sample"; rc=$? bytes=$(cat "$out" "$err" | wc -c) ;;
    pipe) out=/dev/stdout; start_qelhost prints-100mb -- check "$sample" | cat >"$work/piped"; rc=${PIPESTATUS[0]}
          bytes=$(cat "$work/piped" "$err" | wc -c) ;;
    null) out=/dev/null; start_qelhost prints-100mb -- check "$sample"; rc=$? bytes=$(wc -c <"$err") ;;
  esac
  out=$saved_out
  [ "$rc" -eq 0 ] || fail "prints-100mb, check to a $target: exit status $rc, expected 0"
  [ "$bytes" -lt 1048576 ] || fail "prints-100mb, check to a $target: $bytes bytes of report, more than 1 MiB"
done
rm -f "$work/piped"
for fault in prints-escapes noisy; do
  for command in doctor check extract; do
    start_qelhost "$fault" -- "$command" "$sample"
    LC_ALL=C grep -q $'[\x07\x1b\x9b]' "$out" "$err" \
      && fail "$fault, $command: a control byte the library printed reached qelhost's output: $(cat -v "$out" "$err" | head -c 1500)"
  done
done
rm -rf "${work:?}/tmp/prints-escapes/"* "${work:?}/tmp/noisy/"*

# ---- the printing thread blocked in its start: each run ends soon after --timeout, whatever it prints ----
for run in 1 2 3 4 5; do
  started_at=$(date +%s%N)
  start_qelhost hang-attach-chatter -- --timeout 3 doctor
  rc=$? milliseconds=$((($(date +%s%N) - started_at) / 1000000))
  if [ "$rc" -ne 1 ] || [ "$milliseconds" -gt 6000 ]; then
    fail "hang-attach-chatter, --timeout 3 doctor, run $run: exit status $rc after $milliseconds ms, expected 1 within 6 s: $(cat "$out" "$err" | head -c 1500)"
  fi
  no_process_left "hang-attach-chatter, run $run" "$inst/hang-attach-chatter" 5
done

# ---- two runs at once on one installation and one temporary folder: each as it would be alone ----
(out=$work/first.out err=$work/first.err; start_qelhost slow-convert -- --strict doctor "$sample") &
first=$!
sleep 1
(out=$work/second.out err=$work/second.err; start_qelhost slow-convert -- --strict doctor "$sample") &
second=$!
wait "$first"; first_rc=$?
wait "$second"; second_rc=$?
[ "$first_rc" -eq 0 ] || fail "two runs at once, the first: exit status $first_rc, expected 0: $(cat "$work/first.out" "$work/first.err" | head -c 3000)"
[ "$second_rc" -eq 0 ] || fail "two runs at once, the second: exit status $second_rc, expected 0: $(cat "$work/second.out" "$work/second.err" | head -c 3000)"
[ -z "$(left_in_temp slow-convert)" ] || fail "two runs at once: left in the temporary folder: $(left_in_temp slow-convert)"
rm -rf "${work:?}/tmp/slow-convert/"*

# ---- marks that no live run of qelhost holds excuse nothing ----
# Beside what a run leaves: a copy of a live run's mark (its process a qelhost that runs, started
# when the mark says, but that holds no such file there), and a mark of an earlier form naming a
# live process that is no qelhost (this shell). Each is believed by no run: check counts the file
# the library leaves as it is unloaded, isolated or not; --strict doctor fails a leftover written
# after the marks, and names them.
(start_qelhost hang-convert -- --timeout 60 check "$sample") 2>/dev/null &
background=$!
deadline=$((SECONDS + 60))
live_mark=
until [ -n "$live_mark" ] || [ "$SECONDS" -ge "$deadline" ]; do
  for file in "$work/tmp/hang-convert"/~qelhost-run-*; do [ ! -e "$file" ] || live_mark=${file##*/}; done
  [ -n "$live_mark" ] || sleep 0.2
done
if [ -z "$live_mark" ]; then
  fail "forged marks: no mark of a live run of qelhost appeared in its temporary folder"
else
  forge_marks() {
    : >"$work/tmp/$1/$live_mark" && : >"$work/tmp/$1/~qelhost-run-$$" || exit 1
    touch -d '3 days ago' "$work/tmp/$1/$live_mark" "$work/tmp/$1/~qelhost-run-$$"
  }
  for isolation in off on; do
    environment=()
    [ "$isolation" = on ] && environment=(QELALTF_ISOLATE_CONVERSION=1)
    forge_marks leaves-file-unload
    start_qelhost leaves-file-unload ${environment[@]+"${environment[@]}"} -- check "$sample"
    rc=$? text=$(cat "$out" "$err" | tr -d '\r')
    [ "$rc" -eq 1 ] && grep -qE "^problem: +1 temporary file left: qelDEAD.tmp" <<<"$text" \
      && ! grep -q "not counted" <<<"$text" \
      || fail "forged marks, check, isolation $isolation: exit status $rc, expected 1 and the file left named: $(head -c 3000 <<<"$text")"
    rm -rf "${work:?}/tmp/leaves-file-unload/"* "$work/tmp/leaves-file-unload/"~*
  done
  forge_marks slow-convert
  printf 'left by a host\n' >"$work/tmp/slow-convert/qel1234.tmp"
  touch -d '1 day ago' "$work/tmp/slow-convert/qel1234.tmp"
  start_qelhost slow-convert -- --strict doctor
  rc=$? text=$(cat "$out" "$err" | tr -d '\r')
  marks_line=$(grep "^WARN  temp leftovers: .*no live run of qelhost holds them" <<<"$text")
  [ "$rc" -eq 1 ] && grep -qE "^WARN  temp leftovers: 1 file .*: qel1234.tmp" <<<"$text" \
    && grep -qF -- "$live_mark" <<<"$marks_line" && grep -qF -- "~qelhost-run-$$" <<<"$marks_line" \
    || fail "forged marks, --strict doctor: exit status $rc, expected 1, the leftover and the marks named: $(head -c 3000 <<<"$text")"
  rm -rf "${work:?}/tmp/slow-convert/"* "$work/tmp/slow-convert/"~*
fi
# The live run is ended whole, its probe with it.
for pid in $(qelhost_processes "$inst/hang-convert" | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null; done
no_process_left "forged marks, the live run" "$inst/hang-convert" 5
wait "$background" 2>/dev/null
rm -rf "${work:?}/tmp/hang-convert/"*

# ---- the library's faults with conversion isolated: the add-in's answers ----
# With isolation on, the library runs in the add-in's helper process: each fault costs the call that
# met it, which the add-in answers with its reason (the probe, as a host, lives on), and leaves
# nothing in the temporary folder and no helper behind. A hang is ended by the add-in's own time
# limit (4 s, plus 2 s for the sample's MiB begun), well before qelhost's.
row_note=", isolated" row_environment=(QELALTF_ISOLATE_CONVERSION=1) hang_limit=30
# (The add-in's texts name the helper as on Windows, whatever the platform.)
ended_helper="ended its helper process QELALTF-convert.exe \\(exit or abort\\)"
crashed_helper="crashed on this document in the helper process QELALTF-convert.exe, which was ended"
# abort() ends the helper as an exception's code on Windows (0x40000015), natively by a signal:
# the library crashed (0x20510007) or ended the helper (0x20510008), as the platform tells it.
abort_helper="\\(error 0x2051000[78]\\)"
while IFS='|' read -r fault phrase doctor doctor_doc check extract extract_o recognize; do
  [ "${fault#hang-}" != "$fault" ] && row_environment+=(QELALTF_CONVERSION_TIMEOUT_SECONDS=4)
  for column in doctor:$doctor doctor-doc:$doctor_doc check:$check extract:$extract extract-o:$extract_o recognize:$recognize; do
    [ "${column#*:}" = - ] || run_row "$fault" "${column%%:*}" "${column#*:}" "$phrase"
  done
  row_environment=(QELALTF_ISOLATE_CONVERSION=1)
done <<EOF
exit0-recognize|$ended_helper|1|1|1|1|1|2
exit3-recognize|$ended_helper|1|1|1|1|1|2
abort-recognize|$abort_helper|1|1|1|1|1|2
exit0-convert|$ended_helper|0|1|1|1|1|0
exit3-convert|$ended_helper|0|1|1|1|1|0
stackoverflow-convert|$crashed_helper|0|1|1|1|1|0
crash-convert|$crashed_helper|0|1|1|1|1|0
hang-convert|did not answer within the time limit, and its helper process QELALTF-convert.exe was ended|0|1|1|-|1|0
leaves-file-unload|temporary file left: qelDEAD.tmp|1|1|1|0|0|0
escapes||0|0|0|0|0|0
EOF
row_note='' row_environment=() hang_limit=2

# ---- a library that loads in the host's process but not in the helper's (Windows) ----
# The maker's runtime beside the host program alone: a host that loads the add-in the recommended
# way finds it there, the helper, which loads the library from the add-in's folder, does not. With
# isolation on every call then fails with the add-in's reason for a library its helper could not
# load, which doctor tells as the helper's, with what to do about it.
if [ "$under_wine" -eq 1 ]; then
  host_folder=$work/host-with-runtime
  mkdir -p "$host_folder" && cp "$fixtures/../../faulty-link-only/$runtime" "$host_folder/" || exit 1
  start_qelhost missing-import QELALTF_ISOLATE_CONVERSION=1 -- --host "$host_folder" doctor
  rc=$? text=$(cat "$out" "$err" | tr -d '\r')
  helper_reason="^FAIL  helper: the add-in answered, when asked to recognize a few bytes that begin no document: .*To do: put what $lib needs beside it"
  [ "$rc" -eq 1 ] && grep -qE "$helper_reason" <<<"$text" \
    || fail "a runtime beside the host program only, isolated: exit status $rc, or no /$helper_reason/: $(head -c 3000 <<<"$text")"
  rm -rf "${work:?}/tmp/missing-import/"*
fi

# ---- qelhost killed while its probe hangs: no probe may outlive it ----
# The probe is in the library's endless conversion once the add-in has made its text file's name.
folder=$inst/hang-convert
# (The shell's own word on the end of the killed program is not wanted.)
(start_qelhost hang-convert -- --timeout 60 check "$sample") 2>/dev/null &
background=$!
deadline=$((SECONDS + 60))
until left_in_temp hang-convert | grep -q '^txt' || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
sleep 0.5
# The program the user started is the qelhost process whose parent is none of them (natively), or
# the oldest of them (under Wine, where every process's Unix parent is init); its probe is any other
# of them and, natively, any child of the program.
processes=$(qelhost_processes "$folder")
supervisor=$(while read -r pid start; do
  parent=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)
  grep -q "^$parent " <<<"$processes" || echo "$start $pid"
done <<<"$processes" | sort -n | head -n 1 | cut -d' ' -f2)
probes=$( (cut -d' ' -f1 <<<"$processes"; [ -z "$supervisor" ] || pgrep -P "$supervisor") | grep -vx "${supervisor:-none}" | sort -u)
if [ -z "$supervisor" ] || [ -z "$probes" ] || ! left_in_temp hang-convert | grep -q '^txt'; then
  fail "qelhost killed while its probe hangs: no probe found in the library's conversion (qelhost processes naming" \
    "$folder: ${processes:-none}): $(cat "$out" "$err" | head -c 1500)"
  no_process_left "qelhost killed while its probe hangs" "$folder" 0
else
  kill -KILL "$supervisor"
  deadline=$((SECONDS + 5))
  # shellcheck disable=SC2086
  while [ "$SECONDS" -lt "$deadline" ] && running $probes; do sleep 0.2; done
  for pid in $probes; do
    running "$pid" || continue
    fail "qelhost killed while its probe hangs: 5 seconds later its probe still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    kill -KILL "$pid" 2>/dev/null
  done
  no_process_left "qelhost killed while its probe hangs" "$folder" 0
fi
wait "$background" 2>/dev/null
rm -rf "${work:?}/tmp/hang-convert/"*

# ---- Ctrl+C while the probe hangs (natively, where SIGINT is Ctrl+C): the probe ended, the report
# finished with the word "interrupted", and a status that claims nothing ----
if [ "$under_wine" -eq 0 ]; then
  # A job in the background ignores SIGINT unless told otherwise, as a terminal's foreground does not.
  (start_qelhost hang-convert --default-signal=INT -- --timeout 60 doctor "$sample") &
  background=$!
  deadline=$((SECONDS + 60))
  until left_in_temp hang-convert | grep -q '^txt' || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
  processes=$(qelhost_processes "$folder")
  supervisor=$(while read -r pid start; do
    parent=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)
    grep -q "^$parent " <<<"$processes" || echo "$pid"
  done <<<"$processes" | head -n 1)
  if [ -z "$supervisor" ]; then
    fail "Ctrl+C while the probe hangs: no qelhost found: ${processes:-none}"
  else
    kill -INT "$supervisor"
  fi
  wait "$background"
  rc=$? last=$(grep -v '^$' "$out" | tail -n 1)
  [ "$rc" -eq 2 ] && grep -qE '^doctor: [0-9]+ OK, [0-9]+ WARN, [0-9]+ FAIL: interrupted' <<<"$last" \
    || fail "Ctrl+C while the probe hangs: exit status $rc, expected 2 and a last line that says interrupted: $(cat "$out" "$err" | head -c 1500)"
  no_process_left "Ctrl+C while the probe hangs" "$folder" 2
  rm -rf "${work:?}/tmp/hang-convert/"*
fi

echo "faulty libraries: $((SECONDS - started)) seconds"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of qelhost over faulty libraries failed"
  exit 1
fi
echo "qelhost judges every faulty library as a user needs"
