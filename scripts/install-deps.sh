#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/install-deps.sh [--windows] [--wine] [--bench] [--fuzz]

Installs, with apt-get, the Debian packages missing for the linux build and its tests
(compiler, CMake, Ninja, GoogleTest, OpenSSL, CLI11, libsystemd, help2man for the man pages, dpkg-dev for the
package); with --windows, also the clang and mingw-w64 cross toolchain of the windows build; with --wine, also
Wine and winbind (its NTLM helper), which run the windows build's programs; with --bench, also Google Benchmark;
with --fuzz, also clang and its libFuzzer and sanitizer runtimes.
Needs root when something is missing.
USAGE
}

packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libssl-dev openssl python3 binutils
    libcli11-dev libsystemd-dev help2man dpkg-dev python3-impacket)
for argument in "$@"; do
    case "$argument" in
        --windows) packages+=(clang lld llvm g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64) ;;
        --wine) packages+=(wine64 winbind) ;;
        --bench) packages+=(libbenchmark-dev) ;;
        --fuzz) packages+=(clang libclang-rt-dev) ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-deps: unknown option '$argument'" >&2; usage >&2; exit 2 ;;
    esac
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
