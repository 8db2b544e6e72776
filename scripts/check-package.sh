#!/usr/bin/env bash
# Builds the Debian package with the test keys, installs it on this machine, runs the installed host against the
# installed service, then purges it and checks that nothing of it is left. Needs root and dpkg.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/check-package.sh

As root, on a machine where the package agent-module is not installed:
  1. builds the package with the test keys (scripts/package.sh --test-keys);
  2. installs it with dpkg and checks the users, groups, runtime directories and the enabled unit;
  3. starts the installed service (with systemctl where systemd runs, else by hand as the user agent-service)
     and runs the installed host CLI against it: service calls, and an index file signed by the installed signer;
  4. purges the package and checks that no file, directory, user or group of it is left.
Runs alone: a second run waits for the first.
USAGE
}

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "check-package.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "check-package.sh: needs root, to install the package" >&2
    exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deb="$(bash "$root/scripts/package.sh" --test-keys | tail -1)"

mkdir -p /run/lock
exec 9>/run/lock/agent-module-check-package.lock
flock 9

if dpkg-query -W -f='${Status}' agent-module 2>/dev/null | grep -q 'install ok installed'; then
    echo "check-package.sh: agent-module is already installed here; remove it first" >&2
    exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/agent-package-XXXXXX")"
service_pid=""
installed=0
cleanup() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ "$installed" -eq 1 ]; then dpkg --purge agent-module >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# Waits up to five seconds for a line matching PATTERN in FILE, which a program started in the background writes;
# the caller checks for the line itself where it must be there.
wait_for_line() {
    for _ in $(seq 1 100); do grep -q -- "$1" "$2" && return; sleep 0.05; done
}
# Whatever of the package is on the machine: its files, the unit's links and state, runtime directories, users.
leftovers() {
    find /etc /usr /run /var/lib -xdev \( -name 'agent-service*' -o -name 'agent-module*' -o -name 'agent-rpc' \
        -o -name 'agent-trace' -o -name 'agent-sign' -o -name 'agent-host' -o -name 'libKelmOVServiceAgent*' \
        -o -name 'libwinpal*' -o -name 'KelmOVServiceAgent*' \) -not -path '/run/lock/*' 2>/dev/null | sort
    getent passwd agent-service || true
    getent group agent-service agent-clients agent-tracing || true
}
leftovers >"$work/before.txt"

echo "== installing $(basename "$deb")"
dpkg -i "$deb"
installed=1
getent passwd agent-service >/dev/null || fail "no user agent-service"
id -nG agent-service | grep -qw agent-clients || fail "agent-service is not in agent-clients"
getent group agent-tracing >/dev/null || fail "no group agent-tracing"
[ "$(stat -c '%a %U' /run/agent-rpc)" = "755 agent-service" ] || fail "/run/agent-rpc: $(stat -c '%a %U' /run/agent-rpc)"
[ "$(stat -c '%a %U %G' /run/agent-trace)" = "1775 root agent-tracing" ] || fail "/run/agent-trace: $(stat -c '%a %U %G' /run/agent-trace)"
[ -L /etc/systemd/system/multi-user.target.wants/agent-service.service ] || fail "the unit is not enabled"
dpkg-query -W -f='${Conffiles}\n' agent-module | grep -q '/etc/agent-service/devices' || fail "the registry is not a conffile"

echo "== trace sessions: root's session hears another user's host; a user outside agent-tracing starts none"
as_nobody=(setpriv --reuid nobody --regid nogroup --clear-groups --)
agent-trace --provider KELMPylox --match "from another user" --count 1 --timeout 20 >"$work/events.txt" \
    2>"$work/trace.log" &
trace_pid=$!
wait_for_line '^listening' "$work/trace.log"
(cd / && "${as_nobody[@]}" agent-host initialize trace "from another user" close >/dev/null)
wait "$trace_pid" || fail "the session did not end cleanly: $(cat "$work/trace.log")"
grep -q 'from another user' "$work/events.txt" || fail "root's session did not hear the other user's host"
status=0
(cd / && "${as_nobody[@]}" agent-trace --provider KELMPylox --timeout 1 2>"$work/refused.log") || status=$?
[ "$status" -eq 1 ] && grep -q 'only root and the members' "$work/refused.log" \
    || fail "a user outside agent-tracing started a session (status $status): $(cat "$work/refused.log")"

echo "== a service under the wrong user: the call returns 0, and the runtime's provider says why"
mkdir -m 0700 "$work/rpc"
PAL_NCALRPC_DIR="$work/rpc" /usr/sbin/agent-service --registry /etc/agent-service/devices 2>"$work/impostor.log" &
impostor_pid=$!
wait_for_line 'listening on' "$work/impostor.log"
agent-trace --provider WinPal-Rpc --match ServerIdentity --count 1 --timeout 20 >"$work/runtime.txt" \
    2>"$work/runtime.log" &
trace_pid=$!
wait_for_line '^listening' "$work/runtime.log"
status=0
PAL_NCALRPC_DIR="$work/rpc" agent-host device-status 17 0 >/dev/null || status=$?
wait "$trace_pid" || true
kill -TERM "$impostor_pid"
wait "$impostor_pid" || true
[ "$status" -eq 1 ] || fail "the call to a service under the wrong user did not fail (status $status)"
grep -q 'serverUser="root" serverUid=0 principal="agent-service" principalUid=[0-9]* status=5' "$work/runtime.txt" \
    || fail "no ServerIdentity event naming both users: $(cat "$work/runtime.txt")"

echo "== the installed service and the installed host"
if [ -d /run/systemd/system ]; then
    systemctl start agent-service.service
    systemctl is-active --quiet agent-service.service || fail "the unit did not start"
else
    # No systemd: run the service the way its unit does, as its own user with the callers' group.
    setpriv --reuid agent-service --regid agent-service --init-groups -- \
        /usr/sbin/agent-service --registry /etc/agent-service/devices --socket-group agent-clients \
        2>"$work/service.log" &
    service_pid=$!
    wait_for_line 'listening on' "$work/service.log"
    grep -q 'listening on' "$work/service.log" || { cat "$work/service.log" >&2; fail "the service did not start"; }
fi
echo "== a user outside agent-clients: the call returns 0, and the host says why"
status=0
(cd / && "${as_nobody[@]}" agent-host device-status 17 0 >"$work/outsider.txt" 2>"$work/outsider.log") || status=$?
cat "$work/outsider.txt" "$work/outsider.log"
[ "$status" -eq 1 ] && grep -q 'RpcGetNBDeviceStatusFunc(17) -> 0' "$work/outsider.txt" \
    && grep -q '^  reason: WinPal-Rpc ConnectFailed .* status=5 (ERROR_ACCESS_DENIED: .* reason="Permission denied"' \
        "$work/outsider.log" || fail "the host did not say why the call of a user outside agent-clients failed"

printf 'device-index v1\n' >"$work/body.txt"
agent-sign index --key "$root/keys/test/key0.pem" --body "$work/body.txt" --out "$work/signed.idx"
agent-host initialize device-status 17 0 device-id kelm-sensor-01 request 2 hello verify-index "$work/signed.idx" \
    close | tee "$work/host.txt"
for expected in "loaded /usr/lib/" "RpcGetNBDeviceStatusFunc(17) -> 1 reply=1 deviceStatus=4" \
        "RpcDeviceIdExistFunc(kelm-sensor-01) -> 1 reply=1" "RpcAgentRequestFunc(2, 5 bytes) -> 1 reply=5" \
        "KELMIndexFileVerification($work/signed.idx) -> 1"; do
    grep -qF -- "$expected" "$work/host.txt" || fail "the host did not print '$expected'"
done
if [ -d /run/systemd/system ]; then
    systemctl stop agent-service.service
else
    kill -TERM "$service_pid"
    wait "$service_pid" || fail "the service did not stop cleanly"
    service_pid=""
fi

echo "== purging"
dpkg --purge agent-module
installed=0
leftovers >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" || fail "the package left the lines marked + above"
echo "package: installed, ran and purged without a trace"
