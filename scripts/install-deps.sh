#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/install-deps.sh [--windows] [--wine] [--bench] [--fuzz] [--clean-room]

Installs, with apt-get, the Debian packages of the groups below that are missing. The base group is always
installed; each flag adds its group. Needs root (or sudo) when something is missing.
USAGE
    list_groups
}

# The one list of what building, testing, the demo and the package need, by group: each line a package and what
# uses it.
base_group='
build-essential          compiler, make and the C library headers
cmake                    the build
ninja-build              the generator of the presets
pkg-config               finds libsystemd and the bench peers
libgtest-dev             the test suites
libgmock-dev             the test suites
libssl-dev               the crypto of the platform layer (OpenSSL 3)
openssl                  keys and reference signatures for the tests and the demo
systemtap-sdt-dev        sys/sdt.h: static probe points of the trace provider
libcli11-dev             command lines of the tools
libsystemd-dev           readiness notification of the service
python3                  helper scripts and test peers
python3-impacket         an independent DCE/RPC peer for the tests
binutils                 the export and symbol checks (nm, objdump, strings)
help2man                 the man pages
dpkg-dev                 the package stage (dpkg-shlibdeps, dpkg-deb)
file                     the package stage (CPack inspects the binaries with it)
'
windows_group='
clang                    the windows cross build
lld                      the windows cross build
llvm                     the windows cross build (llvm-rc and friends)
g++-mingw-w64-x86-64-posix   the mingw-w64 C++ headers and runtime
mingw-w64-x86-64-dev     the Windows API headers and import libraries
binutils-mingw-w64-x86-64    the mingw-w64 linker and objdump
'
wine_group='
wine64                   runs the programs of the windows build
winbind                  the NTLM helper of Wine
'
bench_group='
libbenchmark-dev         the benchmarks
libgrpc++-dev            the gRPC peer of the RPC benchmark
libprotobuf-dev          the gRPC peer of the RPC benchmark
protobuf-compiler        the gRPC peer of the RPC benchmark
protobuf-compiler-grpc   the gRPC peer of the RPC benchmark
liblttng-ust-dev         the LTTng-UST peer of the trace benchmark
lttng-tools              the LTTng-UST peer of the trace benchmark
gnuplot-nox              the benchmark charts
time                     peak memory of the index benchmark
'
fuzz_group='
clang                    the libFuzzer harnesses
libclang-rt-dev          libFuzzer and the sanitizer runtimes
'
clean_room_group='
mmdebstrap               makes the fresh Debian root of scripts/clean-room.sh
git                      clones the committed tree into it
'

list_groups() {
    local group
    for group in base windows wine bench fuzz clean_room; do
        if [ "$group" = base ]; then echo; echo "base (always):"; else echo; echo "--${group//_/-} adds:"; fi
        local list="${group}_group"
        sed -e '/^$/d' -e 's/^/  /' <<<"${!list}"
    done
}

packages_of() {
    local list="${1}_group"
    awk 'NF { print $1 }' <<<"${!list}"
}

groups=(base)
for argument in "$@"; do
    case "$argument" in
        --windows) groups+=(windows) ;;
        --wine) groups+=(wine) ;;
        --bench) groups+=(bench) ;;
        --fuzz) groups+=(fuzz) ;;
        --clean-room) groups+=(clean_room) ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-deps: unknown option '$argument'" >&2; usage >&2; exit 2 ;;
    esac
done
packages=()
for group in "${groups[@]}"; do
    mapfile -t -O "${#packages[@]}" packages < <(packages_of "$group")
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_prefix=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_prefix=(sudo)
fi
"${sudo_prefix[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
