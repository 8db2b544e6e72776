#!/usr/bin/env bash
# Runs the windows build under Wine: the DLL's own test program against agent-service.exe, in a private Wine
# prefix under build/, and the verification cases through both builds.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/test-wine.sh

Installs what is missing (Wine, winbind, the build tools), builds the linux tools it needs and the windows
preset, then, in the Wine prefix build/wine/prefix (made on first use):
  - writes the verification cases (tests/windows/make-verification-cases.sh) and checks that the linux build
    gives every row's answer;
  - runs build/windows/tests/windows/agent-windows-tests.exe: the trace and verification tests, the 1,000
    load/unload cycles that must leave the process as they found it, and the 60 process exits with threads
    inside TraceOutput that must not hang, in one process; then each test that starts agent-service.exe in
    a process of its own (once a server has stopped, Wine's RPC runtime keeps that association's state in
    the process, and a new server rejects the next bind), agent-service.exe under the service control
    manager among them (installed, started, called, stopped with its state and exit code checked, removed);
  - runs the test that needs NTLM missing with Wine's NTLM helper off the PATH (a skip counts as a failure);
  - checks that agent-service.exe --version answers as the linux service does, and that agent-host.exe
    takes the module from its own folder, not from the current directory;
  - stops agent-service.exe with Ctrl-C and checks that it stops cleanly.
Prints its own pass and fail counts and what Wine cannot show. Exits non-zero when anything fails.
USAGE
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    "") ;;
    *) echo "test-wine.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/quietly.sh"
bash scripts/install-deps.sh --windows --wine

jobs=$(nproc)
((jobs <= 8)) || jobs=8
quietly "configuring the linux preset" cmake --preset linux
quietly "building the linux tools" cmake --build --preset linux -j "$jobs" --target agent-sign agent-host agent-service KelmOVServiceAgent
quietly "configuring the windows preset" cmake --preset windows
quietly "building the windows preset" cmake --build --preset windows -j "$jobs"

if [[ -x /usr/lib/wine/wine64 ]]; then wine=/usr/lib/wine/wine64; else wine=$(command -v wine64 || command -v wine); fi
export WINEPREFIX="$root/build/wine/prefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=${wine%/*}/wineserver64
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || echo true)
# Ends this prefix's server and the programs still running in it, all started here.
stop_wine() { "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "== wine: making the prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    # wineboot returns while the new prefix is still being set up; the first test must meet a finished one.
    "$wineserver" -w
fi

# A path as the Windows side sees it: the prefix maps drive Z: to /.
windows_path() { local path; path=$(realpath "$1"); echo "Z:${path//\//\\}"; }

passed=0
failed=0

echo "== wine: verification cases, through the linux build"
cases="$root/build/wine/cases"
scratch="$root/build/wine/scratch"
rm -rf "$scratch"
mkdir -p "$scratch"
bash tests/windows/make-verification-cases.sh build/linux/tools/agent-sign/agent-sign keys/test "$cases"
# The linux module's key stores go to the scratch folder, not to the user's defaults.
export PAL_USER_KEYSTORE="$scratch/user-keys" PAL_MACHINE_KEYSTORE="$scratch/machine-keys"
mkdir -m 700 -p "$PAL_USER_KEYSTORE" "$PAL_MACHINE_KEYSTORE"
host=(build/linux/tools/agent-host/agent-host)
disagreements=0
rows=0
while read -r kind name file rest; do
    rows=$((rows + 1))
    if [[ $kind == index ]]; then
        expected=$rest
        # A verification that fails makes agent-host exit 1; the table's answer is in its output either way.
        output=$("${host[@]}" verify-index "$cases/$file" || true)
    else
        read -r digest key expected <<<"$rest"
        output=$("${host[@]}" verify-signature "$cases/$file" "$cases/$digest" "$key" || true)
    fi
    answer=$(sed -n 's/.* -> \([01]\)$/\1/p' <<<"$output")
    if [[ $answer != "$expected" ]]; then
        echo "linux build: $kind $name gives '${answer:-nothing}', the table says $expected"
        disagreements=$((disagreements + 1))
    fi
done <"$cases/cases.txt"
if ((disagreements == 0)); then
    echo "linux build: all $rows cases give the table's answer"
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi

tests=build/windows/tests/windows/agent-windows-tests.exe
settings=(--module "$(windows_path build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll)"
    --service "$(windows_path build/windows/service/agent-service.exe)"
    --cases "$(windows_path "$cases")" --scratch "$(windows_path "$scratch")")
launch=("$wine")
# Adds a run's GoogleTest counts to the stage's.
run_tests() {
    local log="$scratch/run.log" status=0
    timeout 300 "${launch[@]}" "$tests" "$@" "${settings[@]}" 2>&1 | tr -d '\r' >"$log" || status=$?
    grep -vE '^\[ +(RUN|PASSED) +\]|^Note: Google Test filter|^\[-+\]|^\[=+\]|^$' "$log" || true
    local ran ok
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log")
    ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' "$log")
    if [[ -z $ran ]]; then
        echo "wine: the test program ended without its summary (status $status)"
        failed=$((failed + 1))
        return
    fi
    passed=$((passed + ${ok:-0}))
    failed=$((failed + ran - ${ok:-0}))
}

echo "== wine: trace, verification, load/unload cycle and process exit tests"
run_tests --gtest_filter='-ServiceExports.*:ServiceManager.*'
echo "== wine: service exports against agent-service.exe, and agent-service.exe under the service manager," \
    "one process per test"
for test in $(timeout 60 "$wine" "$tests" --gtest_list_tests --gtest_filter='ServiceExports.*:ServiceManager.*:-*WithoutNtlm*' \
    "${settings[@]}" | tr -d '\r' | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'); do
    run_tests --gtest_filter="$test"
done
echo "== wine: service exports without NTLM (its helper, ntlm_auth, off the PATH)"
mkdir -p "$scratch/no-ntlm"
launch=(env "PATH=$scratch/no-ntlm" "$wine")
run_tests --gtest_filter='*WithoutNtlm*'
launch=("$wine")

echo "== wine: agent-service.exe --version, as the linux service answers"
version=$("$wine" build/windows/service/agent-service.exe --version | tr -d '\r')
expected_version=$(build/linux/service/agent-service --version)
if [[ $version == "$expected_version" ]]; then
    echo "agent-service.exe --version: $version"
    passed=$((passed + 1))
else
    echo "agent-service.exe --version: '$version', the linux service: '$expected_version'"
    failed=$((failed + 1))
fi

echo "== wine: agent-host.exe loads the module from its own folder, never from the current directory"
# A module of that name in the current directory stands for a planted one; agent-host.exe, given only the
# name, must refuse it while none lies beside the program, and take the one beside it once there is.
rm -rf "$scratch/host" "$scratch/planted"
mkdir -p "$scratch/host" "$scratch/planted"
cp build/windows/tools/agent-host/agent-host.exe "$scratch/host/"
cp build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll "$scratch/planted/"
planted_run=$(cd "$scratch/planted" && "$wine" "$scratch/host/agent-host.exe" initialize 2>&1 | tr -d '\r' || true)
cp build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll "$scratch/host/"
beside_run=$(cd "$scratch/planted" && "$wine" "$scratch/host/agent-host.exe" initialize 2>&1 | tr -d '\r' || true)
if grep -q 'cannot load KelmOVServiceAgent.dll' <<<"$planted_run" &&
    grep -q "^loaded .*\\\\host\\\\KelmOVServiceAgent.dll$" <<<"$beside_run"; then
    echo "agent-host.exe: refused the module in the current directory; loaded the one beside it"
    passed=$((passed + 1))
else
    echo "agent-host.exe: with the module only in the current directory:"
    echo "$planted_run"
    echo "agent-host.exe: with the module beside it too:"
    echo "$beside_run"
    failed=$((failed + 1))
fi

echo "== wine: agent-service.exe stops cleanly on Ctrl-C"
# Wine turns SIGINT into the console's Ctrl-C event.
"$wine" build/windows/service/agent-service.exe --registry service/devices.example >"$scratch/service.log" 2>&1 &
service=$!
for _ in $(seq 300); do
    if grep -q 'listening on' "$scratch/service.log"; then break; fi
    sleep 0.1
done
kill -INT "$service"
status=0
wait "$service" || status=$?
if ((status == 0)) && grep -q 'agent-service: stopped' "$scratch/service.log"; then
    echo "agent-service.exe: stopped on Ctrl-C, exit status 0"
    passed=$((passed + 1))
else
    echo "agent-service.exe: exit status $status after Ctrl-C; its log:"
    cat "$scratch/service.log"
    failed=$((failed + 1))
fi

echo "not shown under Wine: the server principal (Wine's runtime does not check it) and NDR64 (Wine negotiates" \
    "NDR 2.0 only), which the linux build's suite covers; the runtime running agent-service.exe's security" \
    "callback (Wine never runs it; the callback's table above calls it directly); ncalrpc holding a call to a" \
    "hung service without a timeout, and ETW delivering events to sessions (README: the windows build)"
echo "wine: $passed passed, $failed failed"
((failed == 0))
