#!/usr/bin/env bash
# scripts/lib/dev-keyring on a bare session bus (no Secret Service): it starts a keyring that stores
# and finds a secret, leaves a running one alone, stops what it started, and a later start unlocks
# the same keyring again. Runs itself inside a private bus.
set -euo pipefail
root=$1
if [ -z "${DEV_KEYRING_TEST_BUS:-}" ]; then
  command -v dbus-run-session gnome-keyring-daemon secret-tool >/dev/null || { echo "skip: no D-Bus or keyring"; exit 77; }
  DEV_KEYRING_TEST_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
keyring="$root/scripts/lib/dev-keyring"
state=$(mktemp -d)
trap '"$keyring" stop "$state/keyring"; rm -rf "$state"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}

! owned || fail "the test bus already has a Secret Service"
warning=$("$keyring" start "$state/keyring" 2>&1)
grep -q "for development only" <<<"$warning" || fail "no warning: $warning"
owned || fail "no Secret Service after start"
[ "$(stat -c %a "$state/keyring")" = 700 ] || fail "the keyring folder is readable by others"
printf 'value-1' | secret-tool store --label=check service talvorin-dev-keyring-test key k
[ "$(secret-tool lookup service talvorin-dev-keyring-test key k)" = value-1 ] || fail "secret not found"

again=$("$keyring" start "$state/keyring" 2>&1)
[ -z "$again" ] || fail "a second start did more than reuse the running keyring: $again"

"$keyring" stop "$state/keyring"
! owned || fail "the keyring still runs after stop"
[ ! -e "$state/keyring/pid" ] || fail "stop left its pid file"

"$keyring" start "$state/keyring" 2>/dev/null
[ "$(secret-tool lookup service talvorin-dev-keyring-test key k)" = value-1 ] ||
  fail "a restarted keyring lost the secret or stayed locked"
[ "$("$keyring" state)" = unlocked ] || fail "a running, unlocked keyring is not reported as such"
"$keyring" stop "$state/keyring"
[ "$("$keyring" state)" = absent ] || fail "no keyring is not reported as absent"

# The same keyring started as a desktop's login may leave it: running, its collection locked.
HOME="$state/keyring/home" XDG_DATA_HOME="$state/keyring/home/.local/share" \
  gnome-keyring-daemon --components=secrets --daemonize >/dev/null
for _ in $(seq 100); do owned && break; sleep 0.05; done
locked_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $NF}')
[ "$("$keyring" state)" = locked ] || { kill "$locked_pid"; fail "a locked keyring is not reported as locked"; }
if refused=$("$keyring" start "$state/other" 2>&1); then kill "$locked_pid"; fail "start accepted a locked keyring"; fi
kill "$locked_pid"
grep -q "keyring is locked; unlock it" <<<"$refused" || fail "the refusal does not say the keyring is locked: $refused"
echo "dev-keyring: starts, reuses, stops, unlocks again and tells a locked keyring from an open one"
