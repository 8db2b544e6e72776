#!/usr/bin/env bash
# The main job: a trace session listening to the module while a host loads it, calls its exports and unloads it.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/demo.sh

Installs what is missing (Debian packages), builds the linux preset, then:
  1. starts the background service (agent-service) on both endpoints with the example device
     registry, and the trace consumer (agent-trace) on the module's provider KELMPylox at level 4;
  2. signs a sample index file and a detached signature with the signer (agent-sign) and the
     test key 0, and makes a tampered copy of each;
  3. runs the host CLI (agent-host): it loads the module and calls all nine exports: InitializeFunc,
     TraceOutput, TraceOutputCritical, the three service exports, KELMIndexFileVerification on the
     signed and the tampered file, KELMSigVerification with the right and the wrong key, and
     CloseRpcFunc; then it unloads the module;
  4. stops the current endpoint's service and calls again: the module fails over to the legacy one;
  5. stops the consumer and the service and shows the events, as text and as JSON lines.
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

echo "== signing a sample with the test key 0"
test_key="$root/keys/test/key0.pem"
printf 'device-index v1\nentry=1 name=sample\n' >"$work/body.txt"
"$sign_tool" index --key "$test_key" --body "$work/body.txt" --out "$work/sample.idx"
cp "$work/sample.idx" "$work/tampered.idx"
printf 'X' | dd of="$work/tampered.idx" bs=1 seek=560 conv=notrunc status=none
"$sign_tool" sign --key "$test_key" --file "$work/body.txt" --out "$work/body.sig"
digest="$(sha256sum "$work/body.txt" | cut -d' ' -f1)"
echo "index file $work/sample.idx, its tampered copy, and a signature over SHA-256 $digest"
echo

run_session() {
    local format_flag="$1" output="$2"
    start_service current
    local current_pid="${service_pids[-1]}"
    start_service legacy
    "$trace_tool" --provider KELMPylox --level 4 $format_flag >"$output" 2>"$output.err" &
    consumer_pid=$!
    for _ in $(seq 1 100); do
        grep -q '^listening' "$output.err" 2>/dev/null && break
        sleep 0.05
    done
    # The tampered file and the wrong key fail on purpose: --keep-going runs on, and the exit status is 1.
    local status=0
    "$host_tool" --module "$module" --keep-going initialize \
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
        close || status=$?
    if [ "$status" -ne 1 ]; then
        echo "demo.sh: the host CLI should have reported the two failed verifications (status 1), not $status" >&2
        exit 1
    fi
    echo "-- stopping the current endpoint's service; the next calls fail over to the legacy endpoint"
    kill -TERM "$current_pid"
    wait "$current_pid" || true
    "$host_tool" --module "$module" device-status 2 0 request 1 "after failover"
    sleep 0.3
    kill -INT "$consumer_pid"
    wait "$consumer_pid" || true
    consumer_pid=""
    for pid in "${service_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    service_pids=()
}

echo "== host CLI output"
run_session "" "$work/events.txt"
echo
echo "== what the services logged"
cat "$work/service-current.log" "$work/service-legacy.log"
echo
echo "== events seen by the trace consumer (text)"
cat "$work/events.txt"
sed -n '/lost/p' "$work/events.txt.err"

echo
echo "== the same run, as JSON lines"
run_session "--json" "$work/events.json" >/dev/null
cat "$work/events.json"
