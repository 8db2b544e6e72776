#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing: the Build-Depends of
# debian/control, the one list of them, with the optional groups that the flags name.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
control="$root/debian/control"
groups=(windows wine bench fuzz clean-room)

# The entries of Build-Depends, one a line, without debian/control's comments.
build_depends() {
    sed -n '/^Build-Depends:/,/^[^ #]/{/^ /p}' "$control"
}

list_groups() {
    echo
    echo "Always: $(build_depends | grep -v '<pkg\.' | awk '{ sub(",$", "", $1); print $1 }' | xargs)" | fold -s -w 110
    local group
    for group in "${groups[@]}"; do
        echo "--$group adds: $(build_depends | grep -F "<pkg.agent-module.$group>" | awk '{ sub(",$", "", $1); print $1 }' | xargs)" |
            fold -s -w 110
    done
}

usage() {
    cat <<'USAGE'
usage: scripts/install-deps.sh [--windows] [--wine] [--bench] [--fuzz] [--clean-room]

Installs, with apt-get, what the Build-Depends of debian/control list and this machine lacks: what building the
package needs, and what the test command needs (the entries marked <!nocheck>). Each flag adds the optional
group of the entries marked <pkg.agent-module.GROUP>; debian/control says beside each entry what uses it.
Needs root (or sudo) when something is missing.
USAGE
    list_groups
}

profiles=()
for argument in "$@"; do
    case "$argument" in
        --windows|--wine|--bench|--fuzz|--clean-room) profiles+=("pkg.agent-module.${argument#--}") ;;
        -h|--help) usage; exit 0 ;;
        *) echo "install-deps: unknown option '$argument'" >&2; usage >&2; exit 2 ;;
    esac
done
profile_list="$(IFS=,; echo "${profiles[*]}")"
profile_option=()
if [ -n "$profile_list" ]; then
    profile_option=(-P "$profile_list")
fi

# dpkg-checkbuilddeps (from dpkg-dev, itself a build dependency) knows virtual packages, versions and profiles.
if command -v dpkg-checkbuilddeps >/dev/null &&
        unmet="$(dpkg-checkbuilddeps "${profile_option[@]}" "$control" 2>&1)"; then
    exit 0
fi

echo "install-deps: installing the build dependencies of debian/control${profile_list:+ (profiles $profile_list)}"
if [ -n "${unmet:-}" ]; then echo "install-deps: ${unmet#dpkg-checkbuilddeps: error: }"; fi
sudo_prefix=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_prefix=(sudo)
fi
"${sudo_prefix[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get build-dep -y -qq --no-install-recommends \
    "${profile_option[@]}" "$root"
