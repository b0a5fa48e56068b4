#!/bin/sh
# `cmake --install` of the build into a scratch prefix, as scripts/package
# stages it: the program runs from there; systemd makes the service user and
# the configuration folder from the installed sysusers.d and tmpfiles.d
# files inside the scratch root; `systemd-analyze verify` accepts the
# installed unit, which names the installed program; and the unit's exposure
# (`systemd-analyze security`) stays at 5.0 or better.
#   install_test.sh BUILD_DIR
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$root/usr" >/dev/null
unit=$root/usr/lib/systemd/system/pyx-bridge.service
for f in usr/bin/pyx-bridge usr/lib/systemd/system/pyx-bridge.service usr/lib/sysusers.d/pyx-bridge.conf \
  usr/lib/tmpfiles.d/pyx-bridge.conf usr/share/pyx-bridge/Secrets.plist.example; do
  [ -f "$root/$f" ] || fail "$f not installed"
done
"$root/usr/bin/pyx-bridge" --version | grep -q '^pyx-bridge ' || fail "the installed program does not run"
grep -qx "ExecStart=$root/usr/bin/pyx-bridge --config-dir /etc/pyx-bridge --state-dir /var/lib/pyx-bridge" "$unit" ||
  fail "the unit does not start the installed program: $(grep ExecStart "$unit")"

mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$root/usr/lib/sysusers.d/pyx-bridge.conf" >/dev/null 2>&1 ||
  fail "systemd-sysusers refused the user"
grep -q '^pyx-bridge:' "$root/etc/passwd" || fail "no user pyx-bridge made"
systemd-tmpfiles --root="$root" --create "$root/usr/lib/tmpfiles.d/pyx-bridge.conf" ||
  fail "systemd-tmpfiles refused the configuration folder"
uid=$(sed -n 's/^pyx-bridge:[^:]*:\([0-9]*\):.*/\1/p' "$root/etc/passwd")
[ "$(stat -c '%u %a' "$root/etc/pyx-bridge")" = "$uid 700" ] ||
  fail "/etc/pyx-bridge is $(stat -c '%U %a' "$root/etc/pyx-bridge"), not the service user's alone"

systemd-analyze verify "$unit" || fail "systemd-analyze verify refused the unit"
if ! systemd-analyze security --offline=true --threshold=50 "$unit" >"$root/security" 2>&1; then
  grep -E '✗|Overall' "$root/security" >&2
  fail "the unit's exposure is above 5.0"
fi
echo "install test: $(grep -o 'exposure level.*' "$root/security")"
