#!/usr/bin/env bash
# Builds the Debian packages with the test keys and checks them as Debian would: lintian, then installed on this
# machine, the installed host run against the installed service, and purged while a service started by hand still
# runs; the machine afterwards must be as it was before. Needs root and dpkg.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/check-package.sh

As root, on a machine where the packages agent-module, libkelmovserviceagent1 and libkelmovserviceagent-dev
are not installed:
  1. builds them with the test keys (scripts/package.sh --test-keys, dpkg-buildpackage);
  2. runs lintian on them: any error or warning that is not overridden fails;
  3. installs what they depend on, notes the machine's files, users and groups, then installs them with dpkg
     and checks the users, groups, runtime directories, the machine key store and the enabled unit;
  4. starts the installed service (with systemctl where systemd runs, and by hand as the user agent-service)
     and runs the installed host CLI against it: trace sessions, service calls, and an index file signed by
     the installed signer, verified through the machine key store;
  5. purges the packages while the service started by hand still runs, and checks that the service stopped
     cleanly and that no package, file, directory, user or group of them is left.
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
packages=(agent-module libkelmovserviceagent1 libkelmovserviceagent-dev)
mapfile -t built < <(bash "$root/scripts/package.sh" --test-keys)
debs=()
for package in "${packages[@]}"; do
    deb="$(printf '%s\n' "${built[@]}" | grep "/${package}_[^/]*\.deb$")" || {
        echo "check-package.sh: package.sh built no $package" >&2
        exit 1
    }
    debs+=("$deb")
done

mkdir -p /run/lock
exec 9>/run/lock/agent-module-check-package.lock
flock 9

for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        echo "check-package.sh: $package is already installed here; purge it first" >&2
        exit 2
    fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/agent-package-XXXXXX")"
service_pid=""
installed=0
# The machine key store is the package's while it is installed, but any host run as root makes it too: one made
# before this check is kept aside and put back at the end. Since such a host may run beside this check, the store
# is left out of the machine's state and checked on its own, right after the purge.
saved_keystore="$work/saved-agent-keys"
cleanup() {
    if [ -n "$service_pid" ]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ "$installed" -eq 1 ]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
    if [ -d "$saved_keystore" ] && [ ! -e /var/lib/agent-keys ]; then mv "$saved_keystore" /var/lib/agent-keys; fi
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
    for _ in $(seq 1 100); do grep -qs -- "$1" "$2" && return; sleep 0.05; done
}
# The machine as a package can change it: every path under the folders packages install into or make at run time
# (the package database, apt's own state and the machine key store aside), and the users and groups.
machine_state() {
    find /etc /usr /var/lib /run /opt /srv -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/agent-keys -o -path /run/lock \
        -o -path "$work" \) -prune -o -print \
        2>/dev/null | sort
    getent passwd | cut -d: -f1 | sed 's/^/user /' | sort
    getent group | cut -d: -f1 | sed 's/^/group /' | sort
}

echo "== lintian"
status=0
lintian --fail-on error,warning --display-info "$(dirname "${debs[0]}")"/agent-module_*.changes >"$work/lintian.log" 2>&1 \
    || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings that no override explains (status $status)"

echo "== installing what the packages depend on"
# The dependencies stay installed: only the packages themselves must leave no trace.
dependencies="$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' | sed 's/^ *//' |
    grep -vE "^($(IFS='|'; echo "${packages[*]}"))( |$)" | sort -u | paste -sd, -)"
if ! apt-get satisfy -y -qq --no-install-recommends "$dependencies" >"$work/satisfy.log" 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -qq --no-install-recommends "$dependencies"
fi
if [ -e /var/lib/agent-keys ]; then mv /var/lib/agent-keys "$saved_keystore"; fi
machine_state >"$work/before.txt"

echo "== installing ${debs[*]##*/}"
installed=1
dpkg -i "${debs[@]}"
getent passwd agent-service >/dev/null || fail "no user agent-service"
id -nG agent-service | grep -qw agent-clients || fail "agent-service is not in agent-clients"
getent group agent-tracing >/dev/null || fail "no group agent-tracing"
[ "$(stat -c '%a %U' /run/agent-rpc)" = "755 agent-service" ] || fail "/run/agent-rpc: $(stat -c '%a %U' /run/agent-rpc)"
[ "$(stat -c '%a %U %G' /run/agent-trace)" = "1775 root agent-tracing" ] || fail "/run/agent-trace: $(stat -c '%a %U %G' /run/agent-trace)"
[ "$(stat -c '%a %U' /var/lib/agent-keys)" = "700 root" ] || fail "/var/lib/agent-keys: $(stat -c '%a %U' /var/lib/agent-keys)"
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

# Runs the installed host against the installed service. A root host without a key store of its own verifies
# through the machine key store, which the package owns.
run_host_against_service() {
    mkdir -p "$work/home"
    HOME="$work/home" XDG_DATA_HOME="" agent-host initialize device-status 17 0 device-id kelm-sensor-01 \
        request 2 hello verify-index "$work/signed.idx" close | tee "$work/host.txt"
    for expected in "loaded /usr/lib/x86_64-linux-gnu/libKelmOVServiceAgent.so.1" \
            "RpcGetNBDeviceStatusFunc(17) -> 1 reply=1 deviceStatus=4" \
            "RpcDeviceIdExistFunc(kelm-sensor-01) -> 1 reply=1" "RpcAgentRequestFunc(2, 5 bytes) -> 1 reply=5" \
            "KELMIndexFileVerification($work/signed.idx) -> 1"; do
        grep -qF -- "$expected" "$work/host.txt" || fail "the host did not print '$expected'"
    done
    [ -f /var/lib/agent-keys/KELMSIG ] || fail "the verification made no container in the machine key store"
}
printf 'device-index v1\n' >"$work/body.txt"
agent-sign index --key "$root/keys/test/key0.pem" --body "$work/body.txt" --out "$work/signed.idx"

if [ -d /run/systemd/system ]; then
    echo "== the installed service under systemd and the installed host"
    systemctl start agent-service.service
    systemctl is-active --quiet agent-service.service || fail "the unit did not start"
    run_host_against_service
    systemctl stop agent-service.service
fi

echo "== the installed service started by hand, the way its unit runs it, and the installed host"
setpriv --reuid agent-service --regid agent-service --init-groups -- \
    /usr/sbin/agent-service --registry /etc/agent-service/devices --socket-group agent-clients \
    2>"$work/service.log" &
service_pid=$!
wait_for_line 'listening on' "$work/service.log"
grep -q 'listening on' "$work/service.log" || { cat "$work/service.log" >&2; fail "the service did not start"; }
run_host_against_service

echo "== a user outside agent-clients: the call returns 0, and the host says why"
status=0
(cd / && "${as_nobody[@]}" agent-host device-status 17 0 >"$work/outsider.txt" 2>"$work/outsider.log") || status=$?
cat "$work/outsider.txt" "$work/outsider.log"
[ "$status" -eq 1 ] && grep -q 'RpcGetNBDeviceStatusFunc(17) -> 0' "$work/outsider.txt" \
    && grep -q '^  reason: WinPal-Rpc ConnectFailed .* status=5 (ERROR_ACCESS_DENIED: .* reason="Permission denied"' \
        "$work/outsider.log" || fail "the host did not say why the call of a user outside agent-clients failed"

echo "== purging, the service still running"
dpkg --purge "${packages[@]}"
installed=0
[ ! -e /var/lib/agent-keys ] || fail "the purge left the machine key store /var/lib/agent-keys"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" -eq 0 ] || { cat "$work/service.log" >&2; fail "the service did not stop cleanly (status $status)"; }
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q .; then
        fail "dpkg still knows $package: $(dpkg -l "$package" | tail -1)"
    fi
done
machine_state >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" || fail "the purge left the machine changed as marked above"
echo "package: lintian clean, installed, ran and purged without a trace"
