#!/usr/bin/env bash
# Checks that the module's platform library exports nothing of the host side (RPC server and listener, trace
# session consumer, TraceLogging decoder), and that the host library does export them, so the check has teeth.
set -euo pipefail

usage() {
    echo "usage: scripts/check-platform-exports.sh LIBWINPAL LIBWINPAL_HOST"
}

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
esac
if [ "$#" -ne 2 ]; then
    usage >&2
    exit 2
fi

host_symbols='pal::RpcServer|pal::rpc::Listener|pal::TraceSession|pal::DecodeTraceLoggingEvent|pal::ProviderGuidFromName|pal::ParseGuid|pal::FormatGuid'

platform_exports="$(nm -D --defined-only "$1" | c++filt)"
host_exports="$(nm -D --defined-only "$2" | c++filt)"

status=0
if found="$(grep -E "$host_symbols" <<<"$platform_exports")"; then
    echo "$1 exports host-side symbols:" >&2
    echo "$found" >&2
    status=1
fi
for symbol in pal::RpcServer::Start pal::rpc::Listener::Start pal::TraceSession::Start pal::DecodeTraceLoggingEvent; do
    if ! grep -qF "$symbol" <<<"$host_exports"; then
        echo "$2 does not export $symbol" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "module platform exports no host-side symbols"
exit "$status"
