#!/usr/bin/env bash
# Builds the Debian packages of the release build: dpkg-buildpackage over debian/, in a copy of the tree.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/package.sh [--test-keys]

Installs what is missing (Debian packages), copies the source tree to build/package/agent-module-VERSION and
builds the binary packages there with dpkg-buildpackage (debhelper over the CMake build: installed under /usr,
the service's principal agent-service). Prints the paths of the packages it built, in build/package/:
  agent-module              the service, its unit, user and groups, and the tools
  libkelmovserviceagent1    the module and the platform library under it
  libkelmovserviceagent-dev headers and the pkg-config file, for hosts that link the module
and their -dbgsym packages with the debugging symbols.

The built-in public keys come from the environment: AGENT_KEY0 and AGENT_KEY1 name the two public key files
(PEM or DER). --test-keys builds with the test keys of keys/test instead (the build profile
pkg.agent-module.test-keys), for trying the package out only: a module with them accepts anything anyone signs.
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

profiles=()
if [ "$test_keys" -eq 1 ]; then
    profiles=(--build-profiles=pkg.agent-module.test-keys)
    unset AGENT_KEY0 AGENT_KEY1
elif [ -z "${AGENT_KEY0:-}" ] || [ -z "${AGENT_KEY1:-}" ]; then
    echo "package.sh: set AGENT_KEY0 and AGENT_KEY1 to the two public key files, or give --test-keys" >&2
    exit 2
else
    # The build runs in the copy: key paths relative to the tree must still name the same files.
    AGENT_KEY0="$(realpath "$AGENT_KEY0")" AGENT_KEY1="$(realpath "$AGENT_KEY1")"
    export AGENT_KEY0 AGENT_KEY1
fi

version="$(dpkg-parsechangelog --show-field Version)"
output="$root/build/package"
source="$output/agent-module-$version"
rm -rf "$output"
mkdir -p "$source"
# The tree as a source package holds it: no build output, no version control, nothing an in-tree
# dpkg-buildpackage left.
excluded=(./build './obj-*' ./debian/.debhelper ./debian/tmp ./debian/files './debian/*.substvars'
    ./debian/debhelper-build-stamp ./debian/agent-module ./debian/libkelmovserviceagent1
    ./debian/libkelmovserviceagent-dev)
tar -C "$root" --exclude-vcs "${excluded[@]/#/--exclude=}" -cf - . | tar -C "$source" -xf -

(cd "$source" && quietly "building the packages with dpkg-buildpackage" \
    dpkg-buildpackage -us -uc -b -j"$(nproc)" "${profiles[@]}")
ls "$output"/*.deb
