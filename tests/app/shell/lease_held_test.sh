#!/usr/bin/env bash
# Another process holds the workspace's lease (and is no talvorin to hand over to): start-up stops
# at setup with status 1 and the line that names why.
set -u
exe=$1
[ -n "${DISPLAY:-}" ] || { echo "no display: skipped"; exit 77; }
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data" ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
folder="$data/app.talvorin.desktop"
lock="$folder/.workspace-instance.lock"
mkdir -m 700 "$folder"
(umask 077 && : >"$lock")
exec 9<>"$lock"
flock -n 9 || { echo "the test could not take the lease"; exit 1; }

output=$(timeout 120 "$exe" 2>&1 9>&-)
status=$?
if [ "$status" -ne 1 ] ||
  ! grep -qx "talvorin: error: Failed to setup app: Talvorin is already running for this workspace." <<<"$output"; then
  echo "status $status, output:"; echo "$output"; exit 1
fi
echo "a held lease stopped start-up with its sentence"
