#!/usr/bin/env bash
# Builds the Debian package of the release build.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/package.sh [--test-keys]

Installs what is missing (Debian packages), configures and builds the release preset (build/release: Release,
installed under /usr, the service's principal agent-service), then builds the Debian package
build/release/agent-module_VERSION_ARCH.deb with CPack.

The built-in public keys come from the environment: AGENT_KEY0 and AGENT_KEY1 name the two public key files
(PEM or DER). --test-keys builds with the test keys of keys/test instead, for trying the package out only:
a module with them accepts anything anyone signs.
USAGE
}

test_keys=0
case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    --test-keys) test_keys=1 ;;
    "") ;;
    *) echo "package.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/quietly.sh"
bash scripts/install-deps.sh

if [ "$test_keys" -eq 1 ]; then
    export AGENT_KEY0="$root/keys/test/key0.pub.pem" AGENT_KEY1="$root/keys/test/key1.pub.pem"
elif [ -z "${AGENT_KEY0:-}" ] || [ -z "${AGENT_KEY1:-}" ]; then
    echo "package.sh: set AGENT_KEY0 and AGENT_KEY1 to the two public key files, or give --test-keys" >&2
    exit 2
fi
quietly "configuring the release preset" cmake --preset release
quietly "building the release preset" cmake --build --preset release -j "$(nproc)"
rm -f build/release/agent-module_*.deb
(cd build/release && quietly "making the package with CPack" cpack)
ls build/release/agent-module_*.deb
