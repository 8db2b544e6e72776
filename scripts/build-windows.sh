#!/usr/bin/env bash
# Cross-builds the Windows DLL of the agent module with clang and mingw-w64, then checks the result.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
    cat <<USAGE
Usage: $(basename "$0")

Builds build/windows/VandrelServiceAgent/KelmOVServiceAgent.dll and its debug file from the 'windows' CMake
preset (clang for x86_64-w64-mingw32 over Debian's mingw-w64 headers, import libraries and GNU linker), runs
scripts/check-windows-dll.sh on it, and builds the DLL a second time from nothing in build/windows-again to
check that both builds give the same bytes. Missing build tools are installed first by scripts/install-deps.sh --windows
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
source "$repo_root/scripts/lib/quietly.sh"
cmake --preset windows
cmake --build --preset windows --parallel "$jobs"
built=$repo_root/build/windows/VandrelServiceAgent
status=0
"$repo_root/scripts/check-windows-dll.sh" "$built/KelmOVServiceAgent.dll" || status=$?

# The same tree built again from nothing, in another folder, gives the same bytes.
again=$repo_root/build/windows-again
rm -rf "$again"
quietly "configuring the second windows build" cmake --preset windows -B "$again"
quietly "the second windows build" cmake --build "$again" --target KelmOVServiceAgent --parallel "$jobs"
for file in KelmOVServiceAgent.dll KelmOVServiceAgent.dll.debug; do
    if cmp -s "$built/$file" "$again/VandrelServiceAgent/$file"; then
        echo "ok: reproducible: a second build from nothing in build/windows-again gives the same $file"
    else
        echo "FAIL: reproducible: a second build from nothing in build/windows-again gives another $file"
        status=1
    fi
done
exit "$status"
