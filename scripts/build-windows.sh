#!/usr/bin/env bash
# Cross-builds the Windows DLL of the agent module with clang and mingw-w64, then checks the result.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
    cat <<USAGE
Usage: $(basename "$0")

Builds build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll from the 'windows' CMake preset
(clang for x86_64-w64-mingw32 over Debian's mingw-w64 headers, import libraries and GNU linker) and runs
scripts/check-windows-dll.sh on it. Missing build tools are installed first by scripts/install-deps.sh --windows
(apt-get; needs root or sudo).
USAGE
}

case "${1:-}" in
"") ;;
-h | --help)
    usage
    exit 0
    ;;
*)
    echo "$(basename "$0"): unexpected argument '$1'" >&2
    usage >&2
    exit 2
    ;;
esac

"$repo_root/scripts/install-deps.sh" --windows

# A few sources only; more jobs than this gain nothing and crowd a shared machine.
jobs=$(nproc)
((jobs <= 8)) || jobs=8

cd "$repo_root"
cmake --preset windows
cmake --build --preset windows --parallel "$jobs"
"$repo_root/scripts/check-windows-dll.sh" "$repo_root/build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll"
