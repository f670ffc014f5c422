#!/usr/bin/env bash
# qelhost as a user runs it: the bundled sample, each kind of bad input, `check` on a sound add-in
# and on add-ins that break a rule on purpose, the command-line conventions, and, under Wine,
# `doctor` and the load errors on good and broken installations, modules damaged in every way the
# reader must catch, and file names in other scripts. Checks output bytes, messages and exit statuses.
# Usage: qelhost_test.sh QELHOST SAMPLE FAULTY_ADDIN OTHER_MODULE WORK_DIR [RUNNER [FIXTURES]]
#   OTHER_MODULE  a module that loads but is no add-in (the conversion library)
#   RUNNER        what runs the program, e.g. a build tree's wine-run; none natively
#   FIXTURES      under Wine: maker-like/QELTEXT.dll, and other-width/ with a QELTEXT.dll and a
#                 QELALTF.dll of the other width
set -u
qelhost=$1 sample=$2 faulty=$3 other_module=$4 work=$5
runner=()
[ $# -ge 6 ] && [ -n "$6" ] && runner=("$6")
fixtures=${7:-}
under_wine=$([ ${#runner[@]} -gt 0 ] && echo 1 || echo 0)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work/tmp" "$work/out" "$work/a-directory" || exit 1
# Natively the add-in's temporary files go here, so that the end can tell whether any were left
# (Wine keeps its own files in TMPDIR, and the add-in uses Windows' TMP there).
[ "$under_wine" -eq 0 ] && export TMPDIR="$work/tmp"
out=$work/stdout err=$work/stderr

# run ARGS...: runs qelhost, bounded in time; leaves its status in $rc, its output in $out and $err.
run() {
  timeout -k 5 300 ${runner[@]+"${runner[@]}"} "$qelhost" "$@" >"$out" 2>"$err"
  rc=$?
}
# expect CASE STATUS PATTERN ARGS...: status and a one-line message on stderr matching PATTERN.
expect() {
  local name=$1 want=$2 pattern=$3
  shift 3
  run "$@"
  if [ "$rc" -ne "$want" ]; then
    fail "$name: exit status $rc, expected $want; stderr: $(head -c 400 "$err"); stdout: $(head -c 400 "$out")"
  elif ! grep -qE -- "$pattern" "$err"; then
    fail "$name: stderr does not match /$pattern/: $(head -c 400 "$err")"
  elif [ "$want" -eq 1 ] && [ "$(wc -l <"$err")" -ne 1 ]; then
    fail "$name: expected a one-line message, got $(wc -l <"$err") lines: $(head -c 400 "$err")"
  fi
}

# ---- documents ----
doc() { printf '%s' "$2" >"$work/$1"; }
tail -n +2 "$sample" >"$work/sample.expected"
doc empty-text.qel $'QEL1\n'
doc plain.txt $'just some text\n'
doc empty.qel ''
doc rejected.qel $'QEL1;status=-5\npayload the library refuses\n'
doc no-text.qel $'QEL1;text=none\npayload\n'
doc answer-zero.qel $'QEL1;answer=0\npayload\n'
# Several chunks, the last one short.
{ printf 'QEL1\n'; for i in $(seq 1 2500); do printf 'line %05d of a longer text\n' "$i"; done; } >"$work/long.qel"
tail -n +2 "$work/long.qel" >"$work/long.expected"
printf 'previous contents\n' >"$work/out/kept.txt"

# ---- help and usage ----
run --help
[ "$rc" -eq 0 ] && grep -q 'Usage: qelhost' "$out" && grep -q 'check FILE' "$out" && grep -q 'Exit status' "$out" \
  || fail "--help: status $rc, or the help lacks usage, commands or exit statuses"
while IFS='|' read -r name pattern args; do
  # shellcheck disable=SC2086
  expect "usage: $name" 2 "$pattern" $args
  grep -q "Usage: qelhost" "$err" || fail "usage: $name: no usage line on stderr"
done <<'EOF'
no arguments|no command given|
unknown command|unknown command 'frobnicate'|frobnicate x
no file|extract needs a FILE|extract
two files|too many arguments|extract a b
unknown option|unknown option '--bogus'|--bogus recognize x
-o with check|-o is an option of extract only|check x -o y
--addin without a path|--addin needs a value|recognize x --addin
an unknown way to load|--load takes safe, altered or plain, not 'sideways'|--load sideways check x
doctor with two documents|too many arguments: doctor takes at most one DOC|doctor a b
no time limit|--timeout takes a number of seconds from 0.1 to 86400, such as 30 or 2.5, not '0'|--timeout 0 check x
a time limit under a tenth of a second|--timeout takes a number of seconds from 0.1 to 86400, .*not '0.01'|--timeout 0.01 check x
a time limit with an exponent|--timeout takes a number of seconds from 0.1 to 86400, .*not '1e-9'|--timeout 1e-9 check x
a time limit in hexadecimal|--timeout takes a number of seconds from 0.1 to 86400, .*not '0x10'|--timeout=0x10 check x
a time limit past a day|--timeout takes a number of seconds from 0.1 to 86400, .*not '86400.5'|--timeout 86400.5 doctor
--strict with extract|--strict is an option of check and doctor only|--strict extract x
--host without a folder|--host needs a value|check x --host
EOF

# ---- recognize ----
run recognize "$sample"
[ "$rc" -eq 0 ] && grep -q ': recognized' "$out" || fail "recognize sample: status $rc, output $(cat "$out")"
run recognize "$work/plain.txt"
[ "$rc" -eq 1 ] && grep -q 'not recognized' "$out" || fail "recognize plain text: status $rc, output $(cat "$out")"

# ---- extract: the text byte for byte ----
run extract "$sample"
[ "$rc" -eq 0 ] && [ ! -s "$err" ] || fail "extract sample: status $rc, stderr $(cat "$err")"
cmp -s "$out" "$work/sample.expected" || fail "extract sample: standard output differs from the document's text"
run extract "$work/long.qel" -o "$work/out/long.txt"
[ "$rc" -eq 0 ] || fail "extract -o: status $rc, stderr $(cat "$err")"
cmp -s "$work/out/long.txt" "$work/long.expected" || fail "extract -o: OUT differs from the text of a document of several chunks"
run extract "$work/long.qel" -o "$work/out/kept.txt"
cmp -s "$work/out/kept.txt" "$work/long.expected" || fail "extract -o over an existing file: not replaced by the text"
printf 'previous contents\n' >"$work/out/kept.txt"
run extract "$work/empty-text.qel"
[ "$rc" -eq 0 ] && [ ! -s "$out" ] || fail "extract of an empty text: status $rc, $(wc -c <"$out") bytes out"

# ---- extract: documents the add-in fails (1), with no OUT left behind ----
while IFS='|' read -r name file pattern; do
  expect "extract $name" 1 "$pattern" extract "$work/$file" -o "$work/out/$name.txt"
  [ ! -e "$work/out/$name.txt" ] || fail "extract $name: left an OUT file"
  expect "extract $name over an existing OUT" 1 "$pattern" extract "$work/$file" -o "$work/out/kept.txt"
  grep -qx 'previous contents' "$work/out/kept.txt" || fail "extract $name: a failed extraction changed an existing OUT"
done <<'EOF'
not a document|plain.txt|could not convert .*plain.txt: it does not recognize
empty file|empty.qel|could not convert .*empty.qel: it does not recognize
rejected by the library|rejected.qel|could not convert .*rejected.qel: the conversion library QELTEXT.dll refused the document .*\(error 0x20510004\)
no text made|no-text.qel|could not convert .*no-text.qel: the conversion library QELTEXT.dll reported success but made no text file.*\(error 0x20510005\)
recognition says no|answer-zero.qel|could not convert .*answer-zero.qel: it does not recognize
EOF
[ -z "$(ls -A "$work/out" | grep -v -e '^long.txt$' -e '^kept.txt$')" ] || fail "extract left files beside OUT: $(ls -A "$work/out")"

# ---- extract never writes over the document it reads (2), by whatever name OUT gives it ----
mkdir -p "$work/same" && cp "$work/long.qel" "$work/same/doc.qel" && cp "$work/long.qel" "$work/same.original"
ln -s doc.qel "$work/same/symlink.qel"
same_cases=("the same path|$work/same/doc.qel" "another spelling|$work/same/../same/./doc.qel"
            "a symbolic link to it|$work/same/symlink.qel")
# A hard link is one file under two names natively; Wine has no such notion of its own to test.
[ "$under_wine" -eq 0 ] && ln "$work/same/doc.qel" "$work/same/hardlink.qel" && same_cases+=("a hard link to it|$work/same/hardlink.qel")
for case in "${same_cases[@]}"; do
  name=${case%%|*} target=${case#*|}
  expect "extract -o $name" 2 "will not write the text to .*: it is the document .*doc.qel itself" \
    extract "$work/same/doc.qel" -o "$target"
  [ "$(wc -l <"$err")" -eq 1 ] || fail "extract -o $name: not a one-line message: $(cat "$err")"
  cmp -s "$work/same/doc.qel" "$work/same.original" || fail "extract -o $name: the document lost its bytes"
  cp "$work/same.original" "$work/same/doc.qel"
done
[ -z "$(ls -A "$work/same" | grep -v -e '^doc.qel$' -e '^symlink.qel$' -e '^hardlink.qel$')" ] \
  || fail "extract over the document left files beside it: $(ls -A "$work/same")"

# ---- bad input and a module that is no add-in (2) ----
# Under Windows the file is read before it is loaded; natively the loader says what it found.
if [ "$under_wine" -eq 1 ]; then
  unloadable="plain.txt is no Windows DLL: it does not begin as a Windows program file does"
else
  unloadable="cannot load the add-in .*plain.txt"
fi
while IFS='|' read -r name pattern args; do
  # shellcheck disable=SC2086
  for command in recognize extract check; do expect "$command: $name" 2 "$pattern" $command $args; done
done <<EOF
missing file|no such file: .*missing.qel|$work/missing.qel
a directory|a-directory is a directory; name a document file|$work/a-directory
no add-in there|there is no add-in at .*nothing.dll. To do: check the path given with --addin|$sample --addin $work/nothing.dll
add-in path a directory|a-directory is a folder. To do: --addin names the add-in module itself|$sample --addin $work/a-directory
add-in does not load|$unloadable|$sample --addin $work/plain.txt
add-in lacks the export|does not export GetAddinInterface|$sample --addin $other_module
EOF
# What is no document is the command line's fault, whatever the command, doctor's too: exit 2 before
# any add-in is loaded, and at once, whatever the document's kind (a FIFO with no writer, a device,
# a console, NUL), never a read that waits for input.
not_documents=("missing file|no such file: .*missing.qel|$work/missing.qel"
               "a directory|a-directory is a directory; name a document file|$work/a-directory")
if [ "$under_wine" -eq 1 ]; then
  not_documents+=("NUL|NUL is a device, not a file; name a document file|NUL")
else
  mkfifo "$work/a-fifo" || exit 1
  not_documents+=("a device|/dev/null is a device, not a file; name a document file|/dev/null"
                  "a FIFO with no writer|a-fifo is a FIFO, not a file; name a document file|$work/a-fifo")
fi
for case in "${not_documents[@]}"; do
  IFS='|' read -r name pattern document <<<"$case"
  for command in recognize extract check doctor; do
    started_at=$SECONDS
    # (A run that waits on the document is ended by the bound, and then fails on its status.)
    expect "$command: $name" 2 "$pattern" --timeout 1 "$command" "$document"
    [ $((SECONDS - started_at)) -le 10 ] || fail "$command: $name: took $((SECONDS - started_at)) seconds"
    [ ! -s "$out" ] || fail "$command: $name: wrote to standard output, as a report would: $(head -c 400 "$out")"
  done
done

expect "extract to a missing folder" 2 "cannot write to .*no-such-folder/x.txt: the folder .*no-such-folder.? does not exist" extract "$sample" -o "$work/no-such-folder/x.txt"
expect "extract to a directory" 2 "cannot write to .*out: it is a directory" extract "$sample" -o "$work/out"
# Runs qelhost with standard output on a full device; its status in $status, standard error in
# $err. Under Wine a program's start now and then fails before it runs; Wine then says so on
# standard output, lost here, and exits 1 where wine-run cannot tell (a device is handed to the
# program itself). qelhost never exits 1 without a word on standard error, so only such a start is
# tried again, up to three times in all: what qelhost does itself is judged as it stands.
to_full_device() {
  local try
  for try in 1 2 3; do
    "${runner[@]}" "$qelhost" "$@" >/dev/full 2>"$err"
    status=$?
    [ "$status" -eq 1 ] && [ ! -s "$err" ] && [ ${#runner[@]} -gt 0 ] || return 0
    echo "note: qelhost $* did not start under Wine (status 1, nothing on standard error; try $try of 3)"
  done
}
to_full_device extract "$work/long.qel"
[ "$status" -eq 2 ] && grep -q "cannot write the text to standard output" "$err" ||
  fail "extract to a full device: status $status, $(cat "$err")"
# Whatever writes to standard output fails with 2 when the output is lost.
for args in "--help" "--version" "recognize $sample" "check $sample" "doctor"; do
  # shellcheck disable=SC2086
  to_full_device $args
  [ "$status" -eq 2 ] && grep -q "cannot write to standard output" "$err" || fail "$args into a full device: status $status, $(cat "$err")"
done
# A file that opens but cannot be read, whoever runs the test.
expect "unreadable file" 2 "cannot read /proc/self/mem" extract /proc/self/mem
if [ "$under_wine" -eq 1 ]; then
  # The tool and the add-in copied without the conversion library (natively the add-in's build
  # path still finds it).
  mkdir -p "$work/lonely" && cp "$qelhost" "$(dirname "$qelhost")/QELALTF.dll" "$work/lonely/"
  qelhost_here=$qelhost qelhost=$work/lonely/$(basename "$qelhost")
  expect "an add-in without its conversion library" 2 "no QELTEXT.dll where the loader looks .*lonely.*To do: put the maker's" \
    recognize "$sample"
  qelhost=$qelhost_here
fi
if [ "$(id -u)" -ne 0 ]; then
  printf 'QEL1\nsecret\n' >"$work/unreadable.qel" && chmod 000 "$work/unreadable.qel"
  expect "file without read permission" 2 "cannot open .*unreadable.qel" extract "$work/unreadable.qel"
  chmod 600 "$work/unreadable.qel"
fi

# ---- check ----
check_case() {  # check_case NAME STATUS PATTERN [env assignments] -- ARGS...
  local name=$1 want=$2 pattern=$3
  shift 3
  local env_args=()
  while [ "$1" != "--" ]; do env_args+=("$1"); shift; done
  shift
  env "${env_args[@]}" "${runner[@]}" "$qelhost" check "$@" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "check $name: exit status $rc, expected $want; output: $(cat "$out" "$err")"
  elif ! grep -qE -- "$pattern" "$out"; then
    fail "check $name: report does not match /$pattern/: $(cat "$out")"
  fi
}
check_case "sample" 0 "result: +balanced" -- "$sample"
for pattern in "recognized: +yes" "text: +$(wc -c <"$work/sample.expected") bytes in 1 chunk .*ended by an empty chunk" \
               "0 never released" "temp files: +none left" "time: +[0-9.]+ ms"; do
  grep -qE -- "$pattern" "$out" || fail "check sample: report lacks /$pattern/: $(cat "$out")"
done
check_case "several chunks" 0 "in 7 chunks \(smallest 8566, largest 10239\)" -- "$work/long.qel"
# A document that gives no text is no pass: status 3, and the last line says why.
check_case "a document the library rejects" 3 "recognized: +yes.*" -- "$work/rejected.qel"
tail -n 1 "$out" | grep -q "^result: *no text: the add-in kept its contract .*the document gave no text: the conversion library QELTEXT.dll refused the document" \
  || fail "check rejected: $(cat "$out")"
check_case "a document not recognized" 3 "recognized: +no, the conversion library does not take it as a document" -- "$work/plain.txt"
tail -n 1 "$out" | grep -q "^result: *no text: .*does not take it as a document" || fail "check of plain text: $(cat "$out")"
while IFS='|' read -r fault pattern; do
  check_case "of an add-in with fault '$fault'" "$([ "$fault" = none ] && echo 0 || echo 1)" "$pattern" \
    QELHOST_FAULT="$fault" -- "$sample" --addin "$faulty"
done <<'EOF'
none|result: +balanced
leak|problem: +1 block \([0-9]+ bytes?\) never released
file|problem: +1 temporary file left: qel0BAD.tmp
oversize|problem: +chunk 1 is 10241 bytes, over the 10240
EOF
# A crash or a hang inside the add-in ends the command with a finding that names it, within the
# time limit, and what was printed before it stands.
faulty_name=$(basename "$faulty")
while IFS='|' read -r fault command status pattern; do
  QELHOST_FAULT=$fault "${runner[@]}" "$qelhost" --timeout 2 --addin "$faulty" $command "$sample" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    fail "$command of an add-in that takes a $fault: exit status $rc, expected $status: $(cat "$out" "$err")"
  elif ! cat "$out" "$err" | tr -d '\r' | grep -qE -- "$pattern"; then
    fail "$command of an add-in that takes a $fault: no /$pattern/: $(cat "$out" "$err")"
  fi
done <<EOF
crash|check|1|^problem: +the add-in $faulty_name crashed when asked to recognize a document: .* at $faulty_name\+0x[0-9A-F]+
crash|doctor|1|^FAIL  crash: the add-in $faulty_name crashed when asked to recognize a document
crash|extract|1|^qelhost: the add-in $faulty_name crashed when asked to recognize a document
crash|recognize|2|^qelhost: the add-in $faulty_name crashed when asked to recognize a document
hang|check|1|^problem: +no answer within 2 seconds when asked to recognize a document
hang|doctor|1|^FAIL  hang: no answer within 2 seconds when asked to recognize a document
EOF
grep -q "^OK    add-in: " "$out" || fail "doctor of an add-in that hangs: the findings before it are lost: $(cat "$out")"
# An add-in that calls the library in the host's process whatever the settings (the faulty one,
# without a fault), with isolation on: doctor sees no helper of the add-in's run, and fails the call.
QELALTF_ISOLATE_CONVERSION=1 QELHOST_FAULT=none "${runner[@]}" "$qelhost" --addin "$faulty" doctor >"$out" 2>"$err"
rc=$?
[ "$rc" -eq 1 ] && tr -d '\r' <"$out" | grep -qE "^FAIL  library call: .* answered when asked to recognize a few bytes .*, but no helper process of the add-in's ran: with isolation on, this add-in still calls .* inside the host's process" \
  || fail "doctor of an add-in that calls the library itself, isolation on: status $rc, $(cat "$out" "$err")"
# --timeout held to its number: the hang is ended soon after the 2 seconds asked, not at a floor of
# qelhost's own. A bound on what the option promises, generous for a loaded machine and for Wine's
# start of the child process; no measure of speed.
started=$(date +%s%N)
QELHOST_FAULT=hang "${runner[@]}" "$qelhost" --timeout 2 --addin "$faulty" check "$sample" >"$out" 2>"$err"
rc=$? seconds=$((($(date +%s%N) - started) / 1000000000)) bound=$([ "$under_wine" -eq 1 ] && echo 40 || echo 20)
[ "$rc" -eq 1 ] && [ "$seconds" -ge 2 ] && [ "$seconds" -le "$bound" ] \
  || fail "check of an add-in that hangs, --timeout 2: status $rc after $seconds s, expected 1 after 2 to $bound s"

# What the faulty add-in left in the temporary folder, which check reports and leaves.
if [ "$under_wine" -eq 1 ]; then
  "${runner[@]}" cmd /c del '%TEMP%\qel0BAD.tmp' >/dev/null 2>&1
else
  rm -f "$work/tmp/qel0BAD.tmp"
fi

# The ANSI code page as the add-in takes it: Wine's from the locale, natively the add-in's own
# layer's from LC_ALL, LC_CTYPE or LANG (the locale need not be installed). A text of double-byte
# characters whose trail bytes have lead values (0x88 0x9F), shifted by a single byte, so that
# chunk ends fall on both kinds of byte.
if [ "$under_wine" -eq 1 ]; then cp932_locale=(LC_ALL=ja_JP.UTF-8); else cp932_locale=(LC_ALL= LC_CTYPE= LANG=ja_JP.SJIS); fi
{ printf 'QEL1\na'; for i in $(seq 1 3000); do printf '\x88\x9f\x88\x9f\x88\x9f\x88\x9f\xb1\x88\x9f\n'; done; } >"$work/cp932.qel"
tail -n +2 "$work/cp932.qel" >"$work/cp932.expected"
check_case "double-byte text in code page 932" 0 "code page 932: 0 characters split" "${cp932_locale[@]}" -- "$work/cp932.qel"
check_case "of an add-in that splits a character" 1 "problem: +1 double-byte character was split between two chunks" \
  "${cp932_locale[@]}" QELHOST_FAULT=split -- "$sample" --addin "$faulty"
env "${cp932_locale[@]}" "${runner[@]}" "$qelhost" extract "$work/cp932.qel" -o "$work/out/cp932.txt" >"$out" 2>"$err" \
  && cmp -s "$work/out/cp932.txt" "$work/cp932.expected" || fail "extract of double-byte text: not the exact bytes"
if [ "$under_wine" -eq 0 ]; then
  env "${cp932_locale[@]}" "$qelhost" doctor >"$out" 2>"$err"
  grep -q "^OK    code page: ANSI code page 932 .*double-byte, lead bytes 81-9F, E0-FC" "$out" \
    || fail "doctor under LANG=ja_JP.SJIS does not name the add-in's code page 932: $(cat "$out" "$err")"
fi

# ---- conventions: --version, -o -, --help within 100 columns ----
run --version
[ "$rc" -eq 0 ] && grep -q "^qelhost [0-9]*\.[0-9]*\.[0-9]* ([0-9]*-bit)" "$out" && grep -q "^add-in: " "$out" \
  || fail "--version: status $rc, $(cat "$out" "$err")"
if [ "$under_wine" -eq 1 ]; then
  grep -q "version resource [0-9.]* (QELALTF command-line host" "$out" \
    && grep -q "^add-in: .*QELALTF.dll, version [0-9.]* (QEL document add-in filter" "$out" \
    || fail "--version does not give both version resources: $(cat "$out")"
fi
run --help
widest=$(tr -d '\r' <"$out" | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }')
[ "$widest" -le 100 ] || fail "--help has a line of $widest columns"
(cd "$work/out" && "${runner[@]}" "$qelhost" extract "$sample" -o - >"$out" 2>"$err")
[ $? -eq 0 ] && cmp -s "$out" "$work/sample.expected" && [ ! -e "$work/out/-" ] \
  || fail "extract -o -: not the text on standard output, or a file named '-': $(cat "$err")"

# ---- doctor natively: the add-in, the temporary folder and its leftovers, a load, a road ----
if [ "$under_wine" -eq 0 ]; then
  run doctor "$sample"
  [ "$rc" -eq 0 ] && grep -qE "^doctor: [0-9]+ OK, 0 WARN, 0 FAIL" "$out" && grep -q "^OK    document: .*487 bytes in 1 chunk" "$out" \
    || fail "doctor natively: status $rc, $(cat "$out" "$err")"
  printf 'stale' >"$work/tmp/qel1A2B.tmp" && printf 'stale' >"$work/tmp/txt3C4D.txt"
  run doctor
  [ "$rc" -eq 0 ] && grep -q "^WARN  temp leftovers: 2 files .*: qel1A2B.tmp, txt3C4D.txt. To do: delete them" "$out" \
    && [ "$(cat "$work/tmp/qel1A2B.tmp" "$work/tmp/txt3C4D.txt")" = stalestale ] \
    || fail "doctor natively with leftovers: status $rc, $(cat "$out" "$err"), left: $(ls "$work/tmp")"
  rm -f "$work/tmp/qel1A2B.tmp" "$work/tmp/txt3C4D.txt"
  # The temporary folder's name as the add-in takes it: doctor says what a document then meets.
  # 246 characters with the separator leave room for a temporary name; 247 do not. Parts of 100
  # are added while the last part keeps at least one character, whatever the work folder's length.
  for length in 246 247; do
    folder=$work/long-tmp
    while [ $(( ${#folder} + 101 )) -le $(( length - 3 )) ]; do folder+=/$(printf 'd%.0s' $(seq 1 100)); done
    folder+=/$(printf 'e%.0s' $(seq 1 $(( length - ${#folder} - 2 ))))
    mkdir -p "$folder"
    TMPDIR=$folder "$qelhost" doctor >"$out" 2>"$err"
    doctor_rc=$?
    TMPDIR=$folder "$qelhost" extract "$sample" >/dev/null 2>"$work/extract.err"
    extract_rc=$?
    if [ "$length" -le 246 ]; then
      [ "$doctor_rc" -eq 0 ] && [ "$extract_rc" -eq 0 ] \
        && grep -q "^OK    temp name: the add-in reaches it by this name, .*($length of at most 246 characters)" "$out" \
        || fail "a temporary folder of $length characters: doctor $doctor_rc, extract $extract_rc: $(cat "$out" "$work/extract.err")"
    else
      [ "$doctor_rc" -eq 1 ] && [ "$extract_rc" -eq 1 ] \
        && grep -q "^FAIL  temp name: the temporary folder's path is too long .*($length characters). To do: point TMP" "$out" \
        && grep -q "(error 0x20510002)" "$work/extract.err" \
        || fail "a temporary folder of $length characters: doctor $doctor_rc, extract $extract_rc: $(cat "$out" "$work/extract.err")"
    fi
    rm -rf "$work/long-tmp"
  done
  run doctor --addin "$work/nothing.so"
  [ "$rc" -eq 1 ] && grep -q "^FAIL  add-in: there is no add-in at .*nothing.so. To do: check the path" "$out" \
    || fail "doctor natively without an add-in: status $rc, $(cat "$out" "$err")"
fi

# ---- under Wine: installations good and broken, as doctor and the load errors tell them ----
if [ "$under_wine" -eq 1 ]; then
  bin=$(dirname "$qelhost") exe=$(basename "$qelhost")
  width=$("${runner[@]}" "$qelhost" --version 2>/dev/null | sed -n 's/^qelhost [0-9.]* (\([0-9]*\)-bit).*/\1/p')
  other=$((96 - width))
  inst=$work/inst
  # shellcheck source=installation_helpers.sh
  . "$(dirname "$0")/installation_helpers.sh"
  head -c 40000 /dev/urandom >"$work/random.bin"
  maker=$fixtures/maker-like/QELTEXT.dll
  # The add-in's conversion helper, which a whole installation holds beside the add-in.
  helper=$bin/QELALTF-convert.exe
  lay_out good "$bin/QELALTF.dll" "$maker" "$helper"
  lay_out standin "$bin/QELALTF.dll" "$bin/QELTEXT.dll" "$helper"
  lay_out alone "$bin/QELALTF.dll"
  lay_out cwd "$bin/QELTEXT.dll"
  lay_out host "$qelhost" "$maker"
  lay_out bare "$qelhost"
  lay_out wide-library "$bin/QELALTF.dll" "$fixtures/other-width/QELTEXT.dll"
  lay_out random-library "$bin/QELALTF.dll" "$work/random.bin:QELTEXT.dll"
  lay_out random-addin "$work/random.bin:QELALTF.dll" "$maker"
  lay_out wide-addin "$fixtures/other-width/QELALTF.dll" "$maker"
  lay_out no-ordinals "$bin/QELALTF.dll" "$faulty:QELTEXT.dll"
  damage_pe=$(dirname "$0")/damage_pe.py
  python3 "$damage_pe" cut-in-half "$maker" "$work/cut-library.dll" || fail "cannot cut a copy of QELTEXT.dll"
  lay_out damaged-library "$bin/QELALTF.dll" "$work/cut-library.dll:QELTEXT.dll"
  mkdir -p "$inst/tmp-clean" "$inst/tmp-left"

  # case_run NAME STATUS PATTERN FOLDER PROGRAM ARGS...: PROGRAM run from FOLDER; its status, and
  # PATTERN in what it printed (standard output and error together).
  case_run() {
    local name=$1 want=$2 pattern=$3 folder=$4 program=$5
    shift 5
    (cd "$folder" && "${runner[@]}" "$program" "$@" >"$out" 2>"$err")
    rc=$?
    if [ "$rc" -ne "$want" ]; then
      fail "$name: exit status $rc, expected $want: $(cat "$out" "$err" | head -c 1500)"
    elif [ -n "$pattern" ] && ! cat "$out" "$err" | tr -d '\r' | grep -qE -- "$pattern"; then
      fail "$name: the output does not match /$pattern/: $(cat "$out" "$err" | head -c 1500)"
    fi
  }
  # qelhost_in TMP NAME STATUS PATTERN ARGS...: qelhost with TMP and TEMP set as a user's profile
  # sets them (Wine takes them from its registry, not from the environment it is started in); its
  # status, and PATTERN in what it printed.
  qelhost_in() {
    local tmp=$1 name=$2 want=$3 pattern=$4
    shift 4
    "${runner[@]}" "$(dirname "$qelhost")/with_temp.exe" "$(winpath "$tmp")" "$(winpath "$qelhost")" "$@" \
      >"$out" 2>"$err"
    rc=$?
    if [ "$rc" -ne "$want" ]; then
      fail "$name: exit status $rc, expected $want: $(cat "$out" "$err" | head -c 3000)"
    elif ! cat "$out" "$err" | tr -d '\r' | grep -qE -- "$pattern"; then
      fail "$name: the output does not match /$pattern/: $(cat "$out" "$err" | head -c 3000)"
    fi
  }
  # doctor_in TMP NAME STATUS PATTERN ARGS...: doctor so.
  doctor_in() {
    local tmp=$1 name=$2
    shift 2
    qelhost_in "$tmp" "doctor, $name" "$1" "$2" doctor "${@:3}"
  }

  # A good installation: every finding OK, the library loaded the one beside the add-in.
  doctor_in "$inst/tmp-clean" "a good installation" 0 "^doctor: [0-9]+ OK, 0 WARN, 0 FAIL" \
    --addin "$(winpath "$inst/good/QELALTF.dll")" "$(winpath "$sample")"
  for pattern in "^OK    add-in image: a $width-bit DLL" "^OK    QELTEXT.dll exports: every ordinal the add-in imports from it \(1 convert, 2 recognize\)" \
                 "^OK    QELTEXT.dll version: 4.2.0.7 \(QEL text conversion" "^OK    add-in signature: unsigned" \
                 "^OK    temp leftovers: none" "^OK    code page: ANSI code page 1252" \
                 "^OK    QELTEXT.dll loaded: .*good.QELTEXT.dll, version 4.2.0.7 .*the one beside the add-in" \
                 "^OK    document: .*sample.qel: 487 bytes in 1 chunk" "^OK    helper image: a $width-bit program" \
                 "^OK    helper version: [0-9.]+ .*, as the add-in$" "^OK    helper signature: unsigned"; do
    tr -d '\r' <"$out" | grep -qE -- "$pattern" || fail "doctor, a good installation: no /$pattern/: $(cat "$out")"
  done
  case_run "check of a good installation" 0 "library: +.*good.QELTEXT.dll, version 4.2.0.7.*the one beside the add-in" \
    "$inst" "$qelhost" --addin "$inst/good/QELALTF.dll" check "$sample"
  # The stand-in deployed: it works, with a warning.
  doctor_in "$inst/tmp-clean" "the stand-in deployed" 0 "^WARN  QELTEXT.dll kind: it is the stand-in for testing.*To do: deploy the maker's" \
    --addin "$(winpath "$inst/standin/QELALTF.dll")"
  # Leftovers of crashed hosts: listed, oldest first, and left alone.
  for name in qel1A2B.tmp txt3C4D.tmp txt3C4D.txt txtNOTHEX.txt other.tmp; do printf '%s' "$name" >"$inst/tmp-left/$name"; done
  touch -d '3 days ago' "$inst/tmp-left/qel1A2B.tmp"
  doctor_in "$inst/tmp-left" "leftovers in the temporary folder" 0 \
    "^WARN  temp leftovers: 3 files .* the oldest 3 days old: qel1A2B.tmp, txt3C4D.tmp, txt3C4D.txt. To do: delete them while no host runs" \
    --addin "$(winpath "$inst/good/QELALTF.dll")"
  for name in qel1A2B.tmp txt3C4D.tmp txt3C4D.txt txtNOTHEX.txt other.tmp; do
    [ "$(cat "$inst/tmp-left/$name" 2>/dev/null)" = "$name" ] || fail "doctor touched the leftover $name"
  done

  # A signed add-in: the signer's subject, read from the file's certificate table.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/C=CH/O=Test Org/CN=qelhost test signer" \
    -addext extendedKeyUsage=codeSigning -keyout "$inst/key.pem" -out "$inst/cert.pem" 2>/dev/null \
    && mkdir -p "$inst/signed" && cp "$maker" "$inst/signed/" \
    && osslsigncode sign -certs "$inst/cert.pem" -key "$inst/key.pem" -h sha256 -n test \
         -in "$bin/QELALTF.dll" -out "$inst/signed/QELALTF.dll" >/dev/null \
    && osslsigncode sign -certs "$inst/cert.pem" -key "$inst/key.pem" -h sha256 -n test \
         -in "$helper" -out "$inst/signed/QELALTF-convert.exe" >/dev/null \
    || fail "cannot sign a copy of the add-in and its helper for the test"
  doctor_in "$inst/tmp-clean" "a signed add-in" 0 \
    "^OK    add-in signature: signed by CN=qelhost test signer, O=Test Org, C=CH \(SHA-256 [0-9A-F]{64}\); Windows verifies the signature" \
    --addin "$(winpath "$inst/signed/QELALTF.dll")"
  tr -d '\r' <"$out" | grep -qE "^OK    helper signature: signed by CN=qelhost test signer, O=Test Org, C=CH \(SHA-256 [0-9A-F]{64}\); Windows verifies" \
    || fail "doctor, a signed helper: $(cat "$out")"
  # The same file changed after signing: Windows' verdict, and nothing loaded.
  mkdir -p "$inst/tampered" "$inst/tampered-helper" && cp "$inst/signed/"* "$inst/tampered/" && cp "$inst/signed/"* "$inst/tampered-helper/"
  printf 'Q' | dd of="$inst/tampered/QELALTF.dll" bs=1 seek=4000 conv=notrunc 2>/dev/null
  printf 'Q' | dd of="$inst/tampered-helper/QELALTF-convert.exe" bs=1 seek=4000 conv=notrunc 2>/dev/null
  # The helper judged as the add-in is: changed after signing, it fails once isolation is on.
  QELALTF_ISOLATE_CONVERSION=1 doctor_in "$inst/tmp-clean" "a signed helper changed after signing, isolation on" 1 \
    "^FAIL  helper signature: signed by CN=qelhost test signer.*; Windows rejects the signature, the file was changed after it was signed: 0x80096010 TRUST_E_BAD_DIGEST.*To do: copy QELALTF-convert.exe from the $width-bit package" \
    --addin "$(winpath "$inst/tampered-helper/QELALTF.dll")"
  doctor_in "$inst/tmp-clean" "a signed add-in changed after signing" 1 \
    "^FAIL  add-in signature: signed by CN=qelhost test signer.*; Windows rejects the signature, the file was changed after it was signed: 0x80096010 TRUST_E_BAD_DIGEST.*To do: use the QELALTF.dll of the package" \
    --addin "$(winpath "$inst/tampered/QELALTF.dll")"

  # Each broken installation: check (2) and doctor (1) say what is wrong and what to do. qelhost
  # runs from a folder of its own with no QELTEXT.dll, as a host program's would be.
  while IFS='|' read -r name folder cwd pattern; do
    case_run "check: $name" 2 "$pattern" "$inst/$cwd" "$inst/bare/$exe" --addin "$inst/$folder/QELALTF.dll" check "$sample"
    [ "$(wc -l <"$err")" -eq 1 ] || fail "check: $name: not a one-line message: $(cat "$err")"
    case_run "doctor: $name" 1 "^FAIL  .*$pattern" "$inst/$cwd" "$inst/bare/$exe" --addin "$inst/$folder/QELALTF.dll" doctor
  done <<EOF
QELTEXT.dll in the current folder only|alone|cwd|no QELTEXT.dll where the loader looks when the add-in is loaded by full path with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR \| LOAD_LIBRARY_SEARCH_DEFAULT_DIRS.*the loader passes over: .*cwd.QELTEXT.dll \(in the current folder\). To do: put the maker's $width-bit QELTEXT.dll beside the add-in, in .*alone
a QELTEXT.dll of the other width|wide-library|good|wide-library.QELTEXT.dll is a $other-bit DLL .*; the add-in is $width-bit and loads only a $width-bit QELTEXT.dll. To do: put the maker's $width-bit QELTEXT.dll there
random bytes named QELTEXT.dll|random-library|good|random-library.QELTEXT.dll is no Windows DLL: it does not begin as a Windows program file does.*To do: put the maker's
random bytes named QELALTF.dll|random-addin|good|random-addin.QELALTF.dll is no Windows DLL: it does not begin as a Windows program file does.*To do: use the QELALTF.dll of the package
an add-in of the other width|wide-addin|good|wide-addin.QELALTF.dll is a $other-bit DLL .*; this $exe is $width-bit .*To do: use the qelhost.exe of the $other-bit package
a QELTEXT.dll without ordinal 2|no-ordinals|good|no-ordinals.QELTEXT.dll lacks ordinal 2 \(recognize\): it is no QEL conversion library the add-in can use. To do: install the maker's
a QELTEXT.dll cut in half|damaged-library|good|damaged-library.QELTEXT.dll is damaged or incomplete \(section [0-9]+ .*past the end of the file .*\)\. To do: copy it again from the maker's installation
EOF

  # The add-in damaged in each way the reader must catch (test/tool/damage_pe.py makes each from the
  # good one): doctor fails the file with what is damaged and where, and what to do, and loads
  # nothing; check and extract refuse it with the same cause.
  while IFS='|' read -r damage what; do
    folder=$inst/damaged-$damage
    mkdir -p "$folder" && cp "$maker" "$folder/" && python3 "$damage_pe" "$damage" "$bin/QELALTF.dll" "$folder/QELALTF.dll" \
      || { fail "cannot damage a copy of the add-in: $damage"; continue; }
    cause="damaged-$damage.QELALTF.dll is damaged or incomplete \($what\)\. To do: copy it again from the package and check it against SHA256SUMS"
    case_run "doctor, an add-in damaged: $damage" 1 "^FAIL  add-in image: .*$cause" "$inst" "$qelhost" --addin "$folder/QELALTF.dll" doctor
    tr -d '\r' <"$out" | grep -q "^FAIL  load: not tried" || fail "doctor, an add-in damaged: $damage: not refused before the load: $(cat "$out")"
    for command in check extract; do
      case_run "$command, an add-in damaged: $damage" 2 "^qelhost: .*$cause" "$inst" "$qelhost" --addin "$folder/QELALTF.dll" $command "$sample"
    done
  done <<'EOF'
empty|it is empty \(0 bytes\)
cut-in-half|section [0-9]+( \([^)]*\))? has its data at 0x[0-9A-F]+-0x[0-9A-F]+, past the end of the file \(file [0-9]+ KB\)
cut-in-headers|its optional header \((224|240) bytes at 0x[0-9A-F]+\) runs past the end of the file \(file [0-9]+ bytes\)
cut-in-section-table|its section table \([0-9]+ sections at 0x[0-9A-F]+\) runs past the end of the file \(file [0-9]+ bytes\)
no-pe-header|it has no PE header \(none at 0x[0-9A-F]+, where its MS-DOS header points; file [0-9]+ KB\)
optional-header-ffff|its optional header \(65535 bytes at 0x[0-9A-F]+\) runs past the end of (its headers, [0-9]+ bytes \(SizeOfHeaders\)|the file \(file [0-9]+ KB\))
headers-ffffffff|its headers claim 4294967295 bytes \(SizeOfHeaders\), more than the whole file \([0-9]+ KB\)
section-past-end|section [0-9]+ \(\.[a-z]+\) has its data at 0x[0-9A-F]+-0x[0-9A-F]+, past the end of the file \(file [0-9]+ KB\)
exports-past-end|the export table points past the end of the image \(RVA 0x[0-9A-F]+, [0-9]+ bytes; SizeOfImage 0x[0-9A-F]+\)
imports-past-end|the import table points past the end of the image \(RVA 0x[0-9A-F]+, [0-9]+ bytes; SizeOfImage 0x[0-9A-F]+\)
names-ffffffff|the export table lists 4294967295 names, more than the 65536 a module can export
many-thunks|the names its export and import tables point at add up to more than the whole file \([0-9]+ KB\), as when they name the same bytes over and over
resource-loop|the resource tree goes deeper than its 3 levels, as a loop does \(RVA 0x[0-9A-F]+\)
certificate-longer-than-file|the certificate table runs past the end of the file \([0-9]+ bytes at 0x[0-9A-F]+; file [0-9]+ KB\)
pe32-plus-on-i386|its optional header is PE32\+ \(64-bit\), but its machine is i386, a 32-bit one
EOF
  # A qelhost of the other width says that, and nothing of a library it cannot judge.
  case_run "doctor of an add-in of the other width" 1 "" "$inst/good" "$qelhost" --addin "$inst/wide-addin/QELALTF.dll" doctor
  [ "$(tr -d '\r' <"$out" | grep -c '^FAIL  QELTEXT.dll')" -eq 0 ] || fail "doctor of an add-in of the other width judged a library: $(cat "$out")"

  # The loads hosts do: altered takes the current folder's library, and says it is not the one
  # beside the add-in; plain takes the one beside the program, and only there.
  case_run "check --load altered from a folder with a QELTEXT.dll" 0 \
    "library: +.*cwd.QELTEXT.dll.*, not the one beside the add-in" "$inst/cwd" "$qelhost" --load altered --addin "$inst/alone/QELALTF.dll" check "$sample"
  case_run "check --load plain, QELTEXT.dll beside the program" 0 "library: +.*host.QELTEXT.dll, version 4.2.0.7.*not the one beside the add-in" \
    "$inst" "$inst/host/$exe" --load plain --addin "$inst/alone/QELALTF.dll" check "$sample"
  case_run "check --load plain, QELTEXT.dll beside the add-in only" 2 \
    "no QELTEXT.dll where the loader looks when the add-in is loaded by a plain LoadLibrary.*To do: put the maker's $width-bit QELTEXT.dll beside the host program" \
    "$inst" "$inst/bare/$exe" --load plain --addin "$inst/good/QELALTF.dll" check "$sample"
  case_run "check, QELTEXT.dll beside the add-in, loaded safely from elsewhere" 0 "result: +balanced" \
    "$inst/cwd" "$inst/bare/$exe" --addin "$inst/good/QELALTF.dll" check "$sample"

  # A double-byte code page, with its lead bytes.
  LC_ALL=ja_JP.UTF-8 case_run "doctor under code page 932" 0 "^OK    code page: ANSI code page 932 .*double-byte, lead bytes 81-9F, E0-FC" \
    "$inst" "$qelhost" --addin "$inst/good/QELALTF.dll" doctor

  # The temporary folder's name as the add-in takes it, and what a document meets there: a name
  # outside the ANSI code page (1252) is reached by its short name; one of 250 characters in both
  # forms (8.3 names, on drive C: of the prefix so that no longer folder is above them) leaves no
  # room for a temporary name, and every document fails with that reason, as doctor says.
  drive_c=$(dirname "${runner[0]}")/wine-prefix/drive_c
  # long_folder TOP LENGTH: a folder of LENGTH characters with its separator under C:\TOP, in 8.3
  # names, so that its short form is as long.
  long_folder() {
    local folder="C:\\$1"
    while [ $(( ${#folder} + 9 )) -lt "$2" ]; do folder+='\DIR00001'; done
    folder+='\'$(printf 'E%.0s' $(seq 1 $(( $2 - ${#folder} - 2 ))))
    mkdir -p "$drive_c/$(sed 's/^C:\\//; s/\\/\//g' <<<"$folder")"
    printf '%s' "$folder"
  }
  tmp250=$(long_folder QTMP250 250) tmp240=$(long_folder QTMP240 240)
  mkdir -p "$drive_c/QTMPRU/Пётр"
  export LC_ALL=C.UTF-8
  while IFS='|' read -r name tmp doctor_status doctor_pattern check_status check_pattern extract_status extract_pattern; do
    for command in doctor check extract; do
      "${runner[@]}" "$(dirname "$qelhost")/with_temp.exe" "$tmp" "$(winpath "$qelhost")" \
        --addin "$(winpath "$inst/good/QELALTF.dll")" $command "$(winpath "$sample")" >"$out" 2>"$err"
      rc=$? want=$doctor_status pattern=$doctor_pattern
      [ $command = check ] && want=$check_status pattern=$check_pattern
      [ $command = extract ] && want=$extract_status pattern=$extract_pattern
      if [ "$rc" -ne "$want" ]; then
        fail "$command with TMP at $name: exit status $rc, expected $want: $(cat "$out" "$err" | head -c 3000)"
      elif [ -n "$pattern" ] && ! cat "$out" "$err" | tr -d '\r' | grep -qE -- "$pattern"; then
        fail "$command with TMP at $name: the output does not match /$pattern/: $(cat "$out" "$err" | head -c 3000)"
      fi
    done
  done <<EOF
a folder named outside the code page|C:\QTMPRU\Пётр|0|^OK    temp name: its name has characters ANSI code page 1252 lacks; the add-in reaches it by its short name C:.QTMPRU.[^ ]+ \(|0|temp files: +none left|0|
a folder of 240 characters in both forms|$tmp240|0|^OK    document: .*487 bytes|0|temp files: +none left|0|
a folder of 250 characters in both forms|$tmp250|1|^FAIL  temp name: the temporary folder's path is too long .*in its long and its short form \(250 characters\)|1|FAILED: no text, and not for anything of the document's: .*\(error 0x20510002\)|1|\(error 0x20510002\)
EOF
  unset LC_ALL
  left=$(find "$drive_c/QTMPRU" "$drive_c/QTMP250" "$drive_c/QTMP240" -type f)
  [ -z "$left" ] || fail "files left in the temporary folders: $left"
  rm -rf "$drive_c/QTMPRU" "$drive_c/QTMP250" "$drive_c/QTMP240"

  # Installations that only the add-in's own run tells apart, each in a temporary folder of its
  # own, as the add-in resolves it: another DLL copied over QELTEXT.dll (it crashes when called), a
  # library that hangs, documents that give no text, the stand-in with --strict, a QELTEXT.dll
  # beside the host program only, every text name taken, and other programs' files.
  lay_out foreign "$bin/QELALTF.dll" "$fixtures/foreign/QELTEXT.dll" "$helper"
  lay_out hanging "$bin/QELALTF.dll" "$fixtures/hanging/QELTEXT.dll"
  lay_out host-program "$maker"
  mkdir -p "$inst/tmp-full" "$inst/tmp-others"
  # Every name GetTempFileNameA can make with "txt": the number in hexadecimal, unpadded, 1 to ffff.
  (cd "$inst/tmp-full" && for high in $(seq 0 15); do
     touch $(printf 'txt%x.txt ' $(seq $((high * 4096 + (high == 0))) $((high * 4096 + 4095))))
   done)
  for name in other.tmp '~DF12AB.tmp' txt3C4D.txt qel1A2B.tmp; do printf '%s' "$name" >"$inst/tmp-others/$name"; done
  planted_full=$(ls -A "$inst/tmp-full" | wc -l) planted_others=$(ls -A "$inst/tmp-others" | sort)
  crash="the conversion library QELTEXT.dll crashed when asked to recognize a document: an access violation \(0xC0000005\) writing address 0x[0-9A-Fa-f]+ at QELTEXT.dll\+0x[0-9A-F]+"
  hang="no answer within 2 seconds when asked to recognize a document; qelhost ended the process"
  while IFS='|' read -r name tmp status pattern args; do
    # shellcheck disable=SC2086
    qelhost_in "$inst/$tmp" "$name" "$status" "$pattern" $args
    if [ "$tmp" = tmp-clean ] && [ -n "$(ls -A "$inst/tmp-clean")" ]; then
      fail "$name: left in the temporary folder: $(ls -A "$inst/tmp-clean")"
      rm -f "$inst/tmp-clean/"*
    fi
  done <<EOF
doctor, another DLL as QELTEXT.dll|tmp-clean|1|^FAIL  crash: $crash. To do: it is damaged or not the maker's QELTEXT.dll: reinstall|--addin $(winpath "$inst/foreign/QELALTF.dll") doctor
doctor, another DLL as QELTEXT.dll: its version|tmp-clean|1|^WARN  QELTEXT.dll version: 2.0.1.3 \(Contoso spelling dictionary, Contoso Proofing Tools\): its version resource says it is that, not a QEL text conversion library|--addin $(winpath "$inst/foreign/QELALTF.dll") doctor
doctor, another DLL as QELTEXT.dll: the findings before the crash stand|tmp-clean|1|^doctor: [0-9]+ OK, 1 WARN, 1 FAIL: this installation will not work as it is|--addin $(winpath "$inst/foreign/QELALTF.dll") doctor $(winpath "$sample")
check, another DLL as QELTEXT.dll|tmp-clean|1|^problem: +$crash|--addin $(winpath "$inst/foreign/QELALTF.dll") check $(winpath "$sample")
extract, another DLL as QELTEXT.dll|tmp-clean|1|^qelhost: $crash|--addin $(winpath "$inst/foreign/QELALTF.dll") extract $(winpath "$sample")
doctor, a library that hangs|tmp-clean|1|^FAIL  hang: $hang|--timeout 2 --addin $(winpath "$inst/hanging/QELALTF.dll") doctor
check, a library that hangs|tmp-clean|1|^problem: +$hang|--timeout 2 --addin $(winpath "$inst/hanging/QELALTF.dll") check $(winpath "$sample")
doctor, not a document|tmp-clean|3|^WARN  document: .*plain.txt gave no text: the conversion library does not take it as a document|--addin $(winpath "$inst/good/QELALTF.dll") doctor $(winpath "$work/plain.txt")
doctor, an empty document|tmp-clean|3|this installation works; the document gave no text|--addin $(winpath "$inst/good/QELALTF.dll") doctor $(winpath "$work/empty.qel")
doctor, the stand-in with --strict|tmp-clean|1|^doctor: [0-9]+ OK, 1 WARN, 0 FAIL: this installation works, but --strict fails each WARN|--strict --addin $(winpath "$inst/standin/QELALTF.dll") doctor
check, the stand-in with --strict|tmp-clean|1|^problem: +1 warning above, which --strict fails|--strict --addin $(winpath "$inst/standin/QELALTF.dll") check $(winpath "$sample")
doctor, QELTEXT.dll beside qelhost only|tmp-clean|0|^WARN  QELTEXT.dll: .*bin.QELTEXT.dll \(beside $exe\), which the loader takes because $exe is the program here; a host program in another folder would not find it. To do: name the host program's folder with --host DIR|--addin $(winpath "$inst/alone/QELALTF.dll") doctor
doctor, QELTEXT.dll beside the host program only|tmp-clean|0|^OK    host: a host program in .*host-program.* that loads the add-in the recommended way takes .*host-program.QELTEXT.dll; one that loads it with a plain LoadLibrary takes .*host-program.QELTEXT.dll$|--host $(winpath "$inst/host-program") --addin $(winpath "$inst/alone/QELALTF.dll") doctor $(winpath "$sample")
check, QELTEXT.dll beside the host program only|tmp-clean|0|^result: +balanced|--host $(winpath "$inst/host-program") --addin $(winpath "$inst/alone/QELALTF.dll") check $(winpath "$sample")
doctor, every text name taken|tmp-full|1|^FAIL  document: .* gave no text, and not for anything of its own: .*\(error 0x20510006\)|--addin $(winpath "$inst/good/QELALTF.dll") doctor $(winpath "$sample")
check, every text name taken|tmp-full|1|^result: +FAILED: no text, and not for anything of the document's: .*\(error 0x20510006\)|--addin $(winpath "$inst/good/QELALTF.dll") check $(winpath "$sample")
check, other programs' files in TEMP|tmp-others|0|^temp files: +none left|--addin $(winpath "$inst/good/QELALTF.dll") check $(winpath "$sample")
doctor, other programs' files in TEMP|tmp-others|0|^WARN  temp leftovers: 2 files|--addin $(winpath "$inst/good/QELALTF.dll") doctor $(winpath "$sample")
EOF
  [ "$(ls -A "$inst/tmp-full" | wc -l)" -eq "$planted_full" ] || fail "the runs changed what was in a full temporary folder"
  [ "$(ls -A "$inst/tmp-others" | sort)" = "$planted_others" ] || fail "the runs changed other programs' files: $(ls -A "$inst/tmp-others")"
  for name in $planted_others; do
    [ "$(cat "$inst/tmp-others/$name")" = "$name" ] || fail "the runs touched $name"
  done
  rm -rf "$inst/tmp-full"

  # File names in other scripts than the ANSI code page's (1252 here): the document, OUT and the
  # add-in's folder, and the messages that name them.
  lay_out "Папка" "$bin/QELALTF.dll" "$maker"
  cp "$sample" "$inst/文書.qel"
  export LC_ALL=C.UTF-8
  case_run "extract from and to names in Chinese, the add-in in a Cyrillic folder" 0 "" \
    "$inst" "$qelhost" --addin "Папка/QELALTF.dll" extract "文書.qel" -o "出力.txt"
  cmp -s "$inst/出力.txt" "$work/sample.expected" || fail "extract 文書.qel -o 出力.txt: not the text"
  case_run "check of 文書.qel" 0 "document: +文書.qel " "$inst" "$qelhost" --addin "Папка/QELALTF.dll" check "文書.qel"
  tr -d '\r' <"$out" | grep -q "^add-in: .*Папка.QELALTF.dll, version" && tr -d '\r' <"$out" | grep -q "^result: *balanced" \
    || fail "check of 文書.qel: $(cat "$out")"
  case_run "doctor of 文書.qel" 0 "OK    document: 文書.qel: 487 bytes" "$inst" "$qelhost" --addin "Папка/QELALTF.dll" doctor "文書.qel"
  case_run "a missing 書類.qel" 2 "no such file: 書類.qel" "$inst" "$qelhost" --addin "Папка/QELALTF.dll" extract "書類.qel"
  case_run "OUT in a missing folder Нет" 2 "cannot write to Нет/出力.txt: the folder .*Нет.* does not exist" \
    "$inst" "$qelhost" --addin "Папка/QELALTF.dll" extract "文書.qel" -o "Нет/出力.txt"
  unset LC_ALL
fi

left=$(ls -A "$work/tmp")
[ -z "$left" ] || fail "the runs left files in the temporary directory: $left"

if [ "$failures" -ne 0 ]; then
  echo "$failures qelhost check(s) failed"
  exit 1
fi
echo "qelhost behaves as a user expects"
