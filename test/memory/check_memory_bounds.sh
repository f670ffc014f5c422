#!/usr/bin/env bash
# Checks the memory rules of the add-in on its compiled objects, so that no timing is involved:
#   - no object refers to an allocator: the add-in takes memory only through the host's Allocate;
#   - the stack frames that -fstack-usage recorded beside each object (.su) stay within bounds:
#     an entry's own frame plus every other function of its file (a bound on any chain of its
#     helpers, which only that file can call), and each helper's own frame, and no frame of dynamic
#     size. A single frame over the add-in's limit the compiler already refuses
#     (-Werror=stack-usage= of GCC, which refuses a frame of dynamic size too;
#     -Werror=frame-larger-than= of clang).
#
#   check_memory_bounds.sh NM [--stack] [--entry NAME=BYTES]... [--frame NAME=BYTES]...
#                          [--default BYTES] OBJECT...
#
# --entry bounds an entry (its frame and its file's helpers); --frame lets one helper's own frame
# past the default while it still counts among its file's helpers. With --stack the .su files are
# read and every --entry and --frame must be found in them. Each fault is
# one line starting "fault:"; the exit status is 1 when there is any.
set -euo pipefail

nm=$1; shift
check_stack=
default_limit=2048
declare -A limits=()
declare -A frames=()
while [ $# -gt 0 ]; do
  case $1 in
    --stack) check_stack=1; shift ;;
    --entry) limits[${2%%=*}]=${2#*=}; shift 2 ;;
    --frame) frames[${2%%=*}]=${2#*=}; shift 2 ;;
    --default) default_limit=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "fault: no objects given"; exit 1; }

faults=0
fault() { echo "fault: $*"; faults=$((faults + 1)); }

# Allocators of the C and C++ runtimes and of Win32, and library calls that allocate behind the
# caller's back. Names are compared without leading underscores, "__imp_" or "@N". alloca is not
# among them: clang's 32-bit Windows code probes every large frame through a function of that
# name; a real alloca shows as a frame of dynamic size instead (--stack).
allocators=" malloc calloc realloc reallocarray free cfree aligned_alloc posix_memalign memalign
  valloc pvalloc aligned_malloc aligned_realloc aligned_free mingw_aligned_malloc mingw_aligned_free
  strdup strndup wcsdup mbsdup asprintf vasprintf getline getdelim open_memstream fopen fdopen freopen
  fopen_s wfopen tmpfile opendir fdopendir scandir realpath get_current_dir_name getcwd setenv putenv
  cxa_allocate_exception HeapAlloc HeapReAlloc HeapFree HeapCreate RtlAllocateHeap
  RtlReAllocateHeap RtlFreeHeap LocalAlloc LocalReAlloc LocalFree GlobalAlloc GlobalReAlloc GlobalFree
  VirtualAlloc VirtualAllocEx VirtualFree CoTaskMemAlloc CoTaskMemRealloc CoTaskMemFree SysAllocString
  SysAllocStringLen SysFreeString "
allocators=$(echo $allocators)

for object in "$@"; do
  [ -f "$object" ] || { fault "$object: no such object"; continue; }
  while read -r symbol; do
    name=${symbol#__imp_}
    name=${name%@*}
    name=$(echo "$name" | sed 's/^_*//')
    case $name in
      Znw* | Zna*) fault "$(basename "$object"): refers to operator new ($symbol)"; continue ;;
      Zdl* | Zda*) fault "$(basename "$object"): refers to operator delete ($symbol)"; continue ;;
    esac
    if [[ " $allocators " == *" $name "* ]]; then
      fault "$(basename "$object"): refers to the allocator $name ($symbol)"
    fi
  done < <("$nm" -u "$object" | awk '{ print $NF }')
done

if [ -n "$check_stack" ]; then
  declare -A found=()
  for object in "$@"; do
    su=${object%.*}.su
    if [ ! -f "$su" ]; then
      fault "$(basename "$object"): no stack usage beside it ($su); compiled without -fstack-usage?"
      continue
    fi
    # Lines: "file:line:column:signature<TAB>bytes<TAB>static|dynamic|dynamic,bounded" (GCC) or
    # "file:line:mangled name<TAB>..." (clang, demangled here); the bytes are what the frame holds
    # at the least. The name is the identifier before the signature's parameter list. A frame of
    # dynamic size (alloca, an array of variable length) has no bound at all.
    report=$(c++filt <"$su" | awk -F'\t' '{
        signature = $1; sub(/^.*:[0-9]+:([0-9]+:)?/, "", signature)
        gsub(/\(anonymous namespace\)/, "{anonymous}", signature)
        sub(/\(.*$/, "", signature); n = split(signature, words, /[ :*&]+/)
        print words[n], $2, $3 }')
    helpers=0
    while read -r name bytes kind; do
      [ -n "$name" ] || continue
      [ -n "${limits[$name]+set}" ] || helpers=$((helpers + bytes))
    done <<< "$report"
    while read -r name bytes kind; do
      [ -n "$name" ] || continue
      [ "$kind" != dynamic ] || fault "$name: a stack frame of dynamic size, which no limit bounds"
      if [ -n "${limits[$name]+set}" ]; then
        found[$name]=1
        bound=$((bytes + helpers))
        echo "stack: $name $bound bytes ($bytes own, $helpers in the helpers of its file), limit ${limits[$name]}"
        [ "$bound" -le "${limits[$name]}" ] || fault "$name: $bound bytes of stack, over its limit of ${limits[$name]}"
      elif [ -n "${frames[$name]+set}" ]; then
        found[$name]=1
        echo "stack: $name $bytes bytes of its own, limit ${frames[$name]}"
        [ "$bytes" -le "${frames[$name]}" ] || fault "$name: $bytes bytes of stack, over its limit of ${frames[$name]}"
      elif [ "$bytes" -gt "$default_limit" ]; then
        fault "$name: $bytes bytes of stack, over the limit of $default_limit"
      fi
    done <<< "$report"
  done
  for name in "${!limits[@]}" "${!frames[@]}"; do
    [ -n "${found[$name]+set}" ] || fault "$name: not in any stack usage report"
  done
fi

if [ "$faults" -gt 0 ]; then
  echo "$faults fault(s)"
  exit 1
fi
echo "memory bounds hold in $# object(s)"
