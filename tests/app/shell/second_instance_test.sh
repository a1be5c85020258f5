#!/usr/bin/env bash
# A second talvorin on the same data folder asks the first for its window and ends with status 0,
# before any window or setup of its own; the first keeps running.
set -u
exe=$1
[ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
data=$(mktemp -d)
trap 'kill "$first" 2>/dev/null; wait 2>/dev/null; rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data" ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1

"$exe" >"$data/first.log" 2>&1 &
first=$!
lock="$data/app.talvorin.desktop/.workspace-instance.lock"
for _ in $(seq 600); do
  [ -e "$lock" ] && break
  kill -0 "$first" 2>/dev/null || { echo "first instance ended early:"; cat "$data/first.log"; exit 1; }
  sleep 0.1
done
[ -e "$lock" ] || { echo "first instance never took the lease"; exit 1; }

output=$(timeout 120 "$exe" 2>&1)
status=$?
if [ "$status" -ne 0 ] || grep -q "already running" <<<"$output"; then
  echo "second instance: status $status, output:"; echo "$output"; exit 1
fi
kill -0 "$first" 2>/dev/null || { echo "first instance did not survive"; exit 1; }
grep -q "single instance: a later start asked for the window" "$data/first.log" ||
  { echo "first instance was not asked for its window:"; cat "$data/first.log"; exit 1; }
echo "second instance handed over to the first and ended cleanly"
