#!/usr/bin/env bash
# Runs a command in a fresh Debian 12 root on a clone of the committed tree: the way sbuild catches a missing
# build dependency, for the README's own commands.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/clean-room.sh [--ref REF] [--keep] [-- COMMAND...]

Makes a fresh Debian 12 (bookworm) root that holds nothing but apt, clones the committed tree at REF (default
HEAD; uncommitted changes are not taken) into it as /root/agent-module (root's home is private there, as a
newcomer's is), and runs COMMAND in it as root with CI=true. Default COMMAND: the README's two commands,
  bash scripts/demo.sh && bash scripts/test.sh

The root runs in a mount and pid namespace of its own, with its own /proc and /dev/shm: when COMMAND ends,
every process it started ends with it and nothing stays mounted. The root is unpacked under
$CLEAN_ROOM_DIR (default /var/tmp) and removed afterwards, unless --keep.

The base root comes from mmdebstrap --variant=apt and is cached as a tarball in $CLEAN_ROOM_CACHE (default
/var/cache/agent-clean-room), made anew when older than a week. Only that bare root is cached: every package
the commands need is installed by the commands themselves, each run.

Needs root. Installs mmdebstrap and git when missing (scripts/install-deps.sh --clean-room).
Exit status: COMMAND's; 2 for a usage mistake.
USAGE
}

ref=HEAD
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
        --ref) [ $# -ge 2 ] || { echo "clean-room.sh: --ref needs a value" >&2; exit 2; }; ref="$2"; shift 2 ;;
        --ref=*) ref="${1#--ref=}"; shift ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        --) shift; break ;;
        *) echo "clean-room.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || set -- bash -c 'bash scripts/demo.sh && bash scripts/test.sh'
if [ "$(id -u)" -ne 0 ]; then
    echo "clean-room.sh: needs root (it makes a root file system and namespaces)" >&2
    exit 2
fi

tree="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$tree/scripts/install-deps.sh" --clean-room
commit="$(git -C "$tree" rev-parse --verify "$ref^{commit}")" || { echo "clean-room.sh: no commit '$ref'" >&2; exit 2; }

cache="${CLEAN_ROOM_CACHE:-/var/cache/agent-clean-room}"
base="$cache/bookworm-apt.tar"
mkdir -p "$cache"
if [ ! -s "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
    echo "clean-room: making the base root with mmdebstrap ($base)"
    mmdebstrap --quiet --variant=apt --format=tar bookworm "$base.partial"
    mv "$base.partial" "$base"
fi

parent="${CLEAN_ROOM_DIR:-/var/tmp}"
root="$(mktemp -d "$parent/agent-clean-room-XXXXXX")"
cleanup() {
    if [ "$keep" -eq 1 ]; then
        echo "clean-room: kept the root at $root"
    else
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT

echo "clean-room: a fresh bookworm root at $root"
tar -C "$root" -xf "$base"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet --no-local --no-checkout "$tree" "$root/root/agent-module"
git -C "$root/root/agent-module" checkout --quiet --detach "$commit"
# CI lays the shared folder beside the checkout; the commands find it there as they would outside.
if [ -d "$tree/../shared" ]; then cp -a "$tree/../shared" "$root/root/shared"; fi

echo "clean-room: $(git -C "$tree" log -1 --format='%h %s' "$commit")"
echo "clean-room: running as root in it: $*"
started=$(date +%s)
status=0
# The pid namespace's first process is this shell: when it exits, the kernel ends everything left in the
# namespace, and the mount namespace goes with its last process.
unshare --mount --pid --fork --propagation private bash -c '
    set -e
    root="$1"; shift
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
    mkdir -p "$root/run/lock"
    exec chroot "$root" /usr/bin/env -i CI=true HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 \
        bash -c "cd /root/agent-module && exec \"\$@\"" bash "$@"
' bash "$root" "$@" </dev/null || status=$?
echo "clean-room: exit $status after $(( $(date +%s) - started )) s"
exit "$status"
