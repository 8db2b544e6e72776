#!/usr/bin/env bash
# The main job: a trace session listening to the module while a host loads it, calls its exports and unloads it.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/demo.sh

Installs what is missing (Debian packages), builds the linux preset, then:
  1. signs a sample index file and a detached signature with the signer (agent-sign) and the
     test key 0, makes a tampered copy, and checks all three with agent-sign verify;
  2. starts the background service (agent-service) on both endpoints with the example device
     registry, and the trace consumer (agent-trace) on the module's provider KELMPylox and the
     RPC runtime's provider WinPal-Rpc at level 4, recording the events and writing a timeline;
  3. runs the host CLI (agent-host): it loads the module and calls all nine exports: InitializeFunc,
     TraceOutput, TraceOutputCritical, the three service exports, KELMIndexFileVerification on the
     signed and the tampered file, KELMSigVerification with the right and the wrong key, and
     CloseRpcFunc; then it unloads the module. The calls that fail on purpose are marked, and the
     host says why each failed;
  4. stops the current endpoint's service and calls again: the module fails over to the legacy one;
     then stops that one too: the call fails, and the host says why;
  5. stops the consumer and shows the events of that one run: as they arrived (text), read back
     from the recording (JSON lines), and as a timeline: build/linux/demo-timeline.json, which
     Perfetto's and Chromium's trace viewers open, drawn as build/linux/demo-timeline.svg.
Trace sessions, endpoints and key stores live in a private directory for the demo's run.
USAGE
}

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/quietly.sh"
bash scripts/install-deps.sh
quietly "configuring the linux preset" cmake --preset linux
quietly "building the linux preset" cmake --build --preset linux -j "$(nproc)"

build="$root/build/linux"
trace_tool="$build/tools/agent-trace/agent-trace"
host_tool="$build/tools/agent-host/agent-host"
sign_tool="$build/tools/agent-sign/agent-sign"
service_tool="$build/service/agent-service"
module="$build/VandrelServiceAgent/libKelmOVServiceAgent.so"

work="$(mktemp -d /tmp/agent-demo-XXXXXX)"
consumer_pid=""
service_pids=()
cleanup() {
    for pid in "${service_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$consumer_pid" ] && kill -0 "$consumer_pid" 2>/dev/null; then
        kill -INT "$consumer_pid" 2>/dev/null || true
        wait "$consumer_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
export PAL_TRACE_SESSIONS_DIR="$work/sessions"
export PAL_USER_KEYSTORE="$work/user-keys"
export PAL_MACHINE_KEYSTORE="$work/machine-keys"
export PAL_NCALRPC_DIR="$work/rpc"
mkdir -p -m 0700 "$PAL_USER_KEYSTORE" "$PAL_MACHINE_KEYSTORE" "$PAL_NCALRPC_DIR"

start_service() {
    local endpoint="$1"
    "$service_tool" --registry "$root/service/devices.example" --endpoint "$endpoint" --verbose \
        2>"$work/service-$endpoint.log" &
    service_pids+=($!)
    for _ in $(seq 1 100); do
        grep -q 'listening on' "$work/service-$endpoint.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "demo.sh: the $endpoint service did not start:" >&2
    cat "$work/service-$endpoint.log" >&2
    exit 1
}

echo "== signing a sample with the test key 0, and checking it"
test_key="$root/keys/test/key0.pem"
public_key="$root/keys/test/key0.pub.pem"
printf 'device-index v1\nentry=1 name=sample\n' >"$work/body.txt"
"$sign_tool" index --key "$test_key" --body "$work/body.txt" --out "$work/sample.idx"
cp "$work/sample.idx" "$work/tampered.idx"
printf 'X' | dd of="$work/tampered.idx" bs=1 seek=560 conv=notrunc status=none
"$sign_tool" sign --key "$test_key" --file "$work/body.txt" --out "$work/body.sig"
digest="$(sha256sum "$work/body.txt" | cut -d' ' -f1)"
echo "index file $work/sample.idx, its tampered copy, and a signature over SHA-256 $digest"
"$sign_tool" verify --key "$public_key" --index "$work/sample.idx"
status=0
"$sign_tool" verify --key "$public_key" --index "$work/tampered.idx" 2>&1 || status=$?
[ "$status" -eq 1 ] || { echo "demo.sh: the tampered copy verified (status $status)" >&2; exit 1; }
echo "   ^ expected: the tampered copy does not verify (exit status 1)"
"$sign_tool" verify --key "$public_key" --signature "$work/body.sig" --file "$work/body.txt"
echo

# Marks the results that fail on purpose; the host's "  reason:" lines below a failure say why it failed.
mark_expected() {
    sed -e '/KELMIndexFileVerification(.*tampered.idx) -> 0/s/$/   <- expected: the tampered copy/' \
        -e '/KELMSigVerification(.* key 1) -> 0/s/$/   <- expected: signed with key 0, checked with key 1/' \
        -e '/RpcDeviceIdExistFunc(unknown-device) -> 1 reply=0/s/$/   <- expected: not in the registry/' \
        -e '/RpcGetNBDeviceStatusFunc(17) -> 0/s/$/   <- expected: no service runs any more/'
}

# Runs the host CLI with its reasons (standard error) below the results they explain; fails unless it ends with
# the exit status given first.
run_host() {
    local expected="$1"
    shift
    local status=0
    "$host_tool" --module "$module" "$@" >"$work/host.txt" 2>&1 || status=$?
    mark_expected <"$work/host.txt"
    if [ "$status" -ne "$expected" ]; then
        echo "demo.sh: the host CLI ended with status $status, not $expected" >&2
        exit 1
    fi
}

timeline="$build/demo-timeline.json"
picture="$build/demo-timeline.svg"
start_service current
current_pid="${service_pids[-1]}"
start_service legacy
legacy_pid="${service_pids[-1]}"
"$trace_tool" --provider KELMPylox --provider WinPal-Rpc --level 4 --write "$work/events.rec" \
    --chrome-trace "$timeline" >"$work/events.txt" 2>"$work/events.err" &
consumer_pid=$!
for _ in $(seq 1 100); do
    grep -q '^listening: WinPal-Rpc' "$work/events.err" 2>/dev/null && break
    sleep 0.05
done

echo "== host CLI: every export; --keep-going runs on past the failures marked as expected (exit status 1)"
run_host 1 --keep-going initialize \
    trace "Hello from the host: 100% literal, %s stays %s" \
    trace-critical "The host reports a critical condition" \
    verify-index "$work/sample.idx" \
    verify-index "$work/tampered.idx" \
    verify-signature "$work/body.sig" "$digest" 0 \
    verify-signature "$work/body.sig" "$digest" 1 \
    device-status 17 0 \
    device-id kelm-sensor-01 \
    device-id unknown-device \
    request 2 hello \
    close
echo "-- stopping the current endpoint's service; the next calls fail over to the legacy endpoint"
kill -TERM "$current_pid"
wait "$current_pid" || true
run_host 0 device-status 2 0 request 1 "after failover"
echo "-- stopping the legacy endpoint's service too: the call fails, and the host says why"
kill -TERM "$legacy_pid"
wait "$legacy_pid" || true
service_pids=()
run_host 1 device-status 17 0
sleep 0.3
kill -INT "$consumer_pid"
wait "$consumer_pid" || true
consumer_pid=""
echo
echo "== what the services logged"
cat "$work/service-current.log" "$work/service-legacy.log"
echo
echo "== events seen by the trace consumer, as they arrived (text)"
cat "$work/events.txt"
sed -n '/lost/p' "$work/events.err"
echo
echo "== the same run, read back from its recording (agent-trace --read), as JSON lines"
"$trace_tool" --read "$work/events.rec" --json
echo
echo "== the same run as a timeline"
python3 scripts/timeline-svg.py "$timeline" "$picture" --title "scripts/demo.sh: the module, the host and the RPC runtime"
echo "$timeline: open it in ui.perfetto.dev or chrome://tracing; drawn as $picture"
