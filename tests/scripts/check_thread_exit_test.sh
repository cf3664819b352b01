#!/usr/bin/env bash
# The thread-local check passes on objects whose thread_local values need no destructor (numbers,
# pointers) and fails, naming the object, on one holding a destructor's object, alone or in a
# static library.
#   check_thread_exit_test.sh CHECK CXX NM AR
set -uo pipefail
check=$1 cxx=$2 nm=$3 ar=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/plain.cpp" <<'SRC'
int& count() { thread_local int n = 0; return n; }
const char*& name() { thread_local const char* p = nullptr; return p; }
SRC
cat >"$dir/owned.cpp" <<'SRC'
#include <string>
std::string& text() { thread_local std::string s; return s; }
SRC
for f in plain owned; do
  "$cxx" -std=c++20 -O2 -c "$dir/$f.cpp" -o "$dir/$f.o" || { echo "cannot compile $f.cpp"; exit 1; }
done
"$ar" rcs "$dir/libowned.a" "$dir/owned.o"
mkdir "$dir/tree" && cp "$dir/plain.o" "$dir/libowned.a" "$dir/tree/"

failures=0
if ! out=$(bash "$check" "$nm" "$dir/plain.o"); then
  echo "numbers and pointers were refused:"; echo "$out"; failures=1
fi
for path in "$dir/owned.o" "$dir/libowned.a" "$dir/tree"; do
  if out=$(bash "$check" "$nm" "$path"); then
    echo "a thread_local string in $path passed"; failures=1
  elif ! grep -q 'owned' <<<"$out"; then
    echo "the report for $path does not name the object:"; echo "$out"; failures=1
  fi
done
exit $failures
