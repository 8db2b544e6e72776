#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the build tree's platform folder out of reach, and runs the
# installed programs together: the service, a trace session, the host CLI against the service, the signer, and a
# host compiled against the installed headers and pkg-config file.
set -euo pipefail

build="$1"
source="$2"
compiler="$3"
sanitize="${4:-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/agent-installed-XXXXXX")"
prefix="$work/prefix"
hidden="$build/platform.out-of-reach"
service_pid=""
trace_pid=""
cleanup() {
    for pid in "$service_pid" "$trace_pid"; do
        if [ -n "$pid" ]; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ -d "$hidden" ]; then mv "$hidden" "$build/platform"; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
expect_in() {  # FILE TEXT
    grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "'$2' not in $1"; }
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
mv "$build/platform" "$hidden"

export PAL_TRACE_SESSIONS_DIR="$work/sessions" PAL_NCALRPC_DIR="$work/rpc"
export PAL_USER_KEYSTORE="$work/user-keys" PAL_MACHINE_KEYSTORE="$work/machine-keys"
mkdir -p -m 0700 "$PAL_NCALRPC_DIR" "$PAL_USER_KEYSTORE" "$PAL_MACHINE_KEYSTORE"
unset AGENT_MODULE

echo "-- every installed ELF file finds the project's libraries inside the prefix"
while IFS= read -r file; do
    if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then fail "$file has a RUNPATH into the build tree"; fi
    if ldd "$file" | grep -E 'libwinpal|libKelmOVServiceAgent' | grep -vqF "$prefix/"; then
        ldd "$file" >&2
        fail "$file loads a project library from outside the prefix"
    fi
done < <(find "$prefix/bin" "$prefix/sbin" "$prefix"/lib* -maxdepth 2 -type f \( -perm -u+x -o -name '*.so*' \))

echo "-- each program's --version and --help; its man page and bash completion know every option --help lists"
# Every long option that HELP-FILE lists must be in the man page PAGE and among the words that the program's
# bash completion offers after WORDS (the program's name first).
expect_documented() {  # HELP-FILE PAGE WORDS...
    local help="$1" page="$2"
    shift 2
    local completion="$prefix/share/bash-completion/completions/$1" function="_${1//-/_}" described offered option
    described="$(sed 's/\\-/-/g' "$page")"
    offered="$(bash -c 'source "$1"; function="$2"; shift 2; COMP_WORDS=("$@" ""); COMP_CWORD=$#
        "$function"; printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" "$function" "$@")"
    for option in $(grep -oE -- '--[a-z][a-z0-9-]*' "$help" | sort -u); do
        grep -qE -- "$option([^a-z0-9-]|$)" <<<"$described" || fail "$page does not describe $option of $*"
        grep -qxF -- "$option" <<<"$offered" || fail "the completion of '$*' does not offer $option"
    done
}
for program in bin/agent-trace bin/agent-sign bin/agent-host sbin/agent-service; do
    name="${program#*/}"
    "$prefix/$program" --version >"$work/version.txt"
    grep -qxE "$name [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+" "$work/version.txt" \
        || fail "$program --version: $(cat "$work/version.txt")"
    "$prefix/$program" --help >"$work/help.txt"
    grep -qiE '^usage:' "$work/help.txt" || fail "$program --help has no usage line"
    page="$(find "$prefix/share/man" -name "$name.[18]")"
    [ -s "$page" ] || fail "no man page for $name"
    if [ "$name" = agent-sign ]; then
        for command in index sign table-entry verify; do
            "$prefix/$program" "$command" --help >"$work/help.txt"
            expect_documented "$work/help.txt" "$page" "$name" "$command"
        done
    else
        expect_documented "$work/help.txt" "$page" "$name"
    fi
done

echo "-- the installed service, a trace session and the host CLI"
"$prefix/sbin/agent-service" --registry "$prefix/etc/agent-service/devices" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 1 100); do grep -q 'listening on' "$work/service.log" && break; sleep 0.05; done
expect_in "$work/service.log" "listening on"
"$prefix/bin/agent-trace" --provider KELMPylox --level 4 >"$work/events.txt" 2>"$work/trace.log" &
trace_pid=$!
for _ in $(seq 1 100); do grep -q '^listening' "$work/trace.log" && break; sleep 0.05; done
expect_in "$work/trace.log" "listening"

key="$source/keys/test/key0.pem"
printf 'device-index v1\n' >"$work/body.txt"
"$prefix/bin/agent-sign" index --key "$key" --body "$work/body.txt" --out "$work/signed.idx"
"$prefix/bin/agent-host" initialize trace "from the installed host" device-status 17 0 device-id kelm-sensor-01 \
    request 2 hello verify-index "$work/signed.idx" close >"$work/host.txt"
expect_in "$work/host.txt" "loaded $prefix/"
expect_in "$work/host.txt" "RpcGetNBDeviceStatusFunc(17) -> 1 reply=1 deviceStatus=4"
expect_in "$work/host.txt" "RpcDeviceIdExistFunc(kelm-sensor-01) -> 1 reply=1"
expect_in "$work/host.txt" "RpcAgentRequestFunc(2, 5 bytes) -> 1 reply=5"
expect_in "$work/host.txt" "KELMIndexFileVerification($work/signed.idx) -> 1"
for _ in $(seq 1 100); do grep -q 'from the installed host' "$work/events.txt" && break; sleep 0.05; done
expect_in "$work/events.txt" "from the installed host"

echo "-- a host linked against the installed module through pkg-config"
cat >"$work/linked-host.cpp" <<'SOURCE'
#include <stdio.h>
#include "AgentExports.h"
int main() {
    printf("InitializeFunc -> %d\n", InitializeFunc());
    return 0;
}
SOURCE
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name KelmOVServiceAgent.pc)")"
flags=()
if [ -n "$sanitize" ]; then flags=("-fsanitize=$sanitize"); fi
# shellcheck disable=SC2046
"$compiler" -std=c++17 "${flags[@]}" -o "$work/linked-host" "$work/linked-host.cpp" \
    $(pkg-config --cflags --libs KelmOVServiceAgent) -Wl,-rpath,"$(pkg-config --variable=libdir KelmOVServiceAgent)"
"$work/linked-host" >"$work/linked.txt"
expect_in "$work/linked.txt" "InitializeFunc -> 1"

echo "installed tree: all checks passed"
