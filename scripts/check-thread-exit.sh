#!/usr/bin/env bash
# Keeps thread-local storage free of objects with a destructor: such an object makes the compiler
# register its destructor with __cxa_thread_atexit, and on Windows (mingw-w64's emulated TLS) that
# destructor runs after the thread's storage is freed, reading and writing freed memory. Per-thread
# state is owned by the thread's own function instead, or taken and handed back around its use.
#   scripts/check-thread-exit.sh NM PATH...   (PATH: an object, a static library or a folder
#                                              searched for both); exits 1 and names each object
set -uo pipefail
nm=$1
shift
files=()
for path in "$@"; do
  if [ -d "$path" ]; then
    # Outside libraries are not ours to judge: GoogleTest's objects, and the plug-in's copies of
    # oneTBB and RtMidi (lib*-unexported.a).
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$path" -path '*/googletest' -prune \
      -o -name '*-unexported.a' -prune \
      -o -type f \( -name '*.o' -o -name '*.obj' -o -name '*.a' \) -print0)
  elif [ -e "$path" ]; then
    files+=("$path")
  else
    echo "check-thread-exit: $path does not exist" >&2
    exit 2
  fi
done
[ ${#files[@]} -gt 0 ] || { echo "check-thread-exit: no objects in $*" >&2; exit 2; }
found=$(printf '%s\0' "${files[@]}" | xargs -0 "$nm" -A 2>/dev/null |
  awk '$NF == "__cxa_thread_atexit" && $(NF-1) == "U" { sub(/:[^:]*$/, "", $1); print $1 }' | sort -u)
if [ -n "$found" ]; then
  echo "thread_local objects with a destructor (give their state to the thread's function instead):"
  echo "$found"
  exit 1
fi
echo "check-thread-exit: ${#files[@]} objects, no thread_local destructor"
