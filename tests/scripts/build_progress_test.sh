#!/usr/bin/env bash
# scripts/lib/build-progress, which scripts/run pipes its build through: ninja's status lines become a
# line at every tenth of the build, and every other line (a warning, an error, the failed command) stays.
set -euo pipefail
root=$1
fail() { echo "FAIL: $*"; echo "--- output:"; echo "$out"; exit 1; }
input=$( {
  for i in $(seq 1 200); do echo "[$i/200] Building CXX object src/x$i.o"; done | sed '57a\
src/x57.cpp:3:1: error: expected ; before }\
FAILED: src/x57.o\
/usr/bin/c++ -c src/x57.cpp'
  echo "ninja: build stopped: subcommand failed."
})
out=$("$root/scripts/lib/build-progress" "run: building" <<<"$input")
[ "$(grep -c '^run: building: ' <<<"$out")" = 11 ] || fail "not one progress line per tenth of the build"
grep -qx 'run: building: 200 of 200 steps (100%)' <<<"$out" || fail "no line for the end of the build"
if grep -q 'Building CXX object' <<<"$out"; then fail "a status line went through"; fi
for kept in 'src/x57.cpp:3:1: error: expected ; before }' 'FAILED: src/x57.o' '/usr/bin/c++ -c src/x57.cpp' \
  'ninja: build stopped: subcommand failed.'; do
  grep -qxF -- "$kept" <<<"$out" || fail "dropped: $kept"
done
[ "$(wc -l <<<"$out")" = 15 ] || fail "more lines than the progress and the error"

# Ninja running CMake again first: its status lines go, and the build's own tenths count from the start.
out=$("$root/scripts/lib/build-progress" "run: building" < <(
  printf '[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n-- Found OpenSSL\n-- Configuring done\n'
  for i in $(seq 1 100); do echo "[$i/100] Building C object x$i.o"; done))
grep -qx 'run: building: 10 of 100 steps (10%)' <<<"$out" || fail "the build's tenths did not count anew after CMake's steps"
if grep -q '^-- ' <<<"$out"; then fail "a CMake status line went through"; fi
echo "build-progress: one line a tenth, every other line in full"
