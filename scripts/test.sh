#!/usr/bin/env bash
# Runs every test: the linux build's suite and the fuzz corpus replay plainly, built with clang, under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, then the windows DLL's build and
# checks, then the windows build's tests under Wine.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/test.sh

Installs what is missing (Debian packages), then:
  1. builds the linux preset and runs its test suite, then replays every fuzz corpus (fuzz/corpora)
     through the plain build of its harness;
  2. the same for the linux-clang preset (clang, the lock annotations checked as errors);
  3. the same for the linux-asan preset (AddressSanitizer + UndefinedBehaviorSanitizer);
  4. the same for the linux-tsan preset (ThreadSanitizer);
  5. cross-builds the windows DLL and checks its exports, version resource, imports and strings;
  6. runs the windows build under Wine (scripts/test-wine.sh): the DLL's own test program against
     agent-service.exe, and the verification cases through both builds;
  7. as root, builds the Debian package, installs it, runs the installed host against the installed
     service and purges it again (scripts/check-package.sh).
Build output goes to build/ in the source tree. Exits non-zero on the first failure.
USAGE
}

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    "") ;;
    *) echo "test.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/quietly.sh"
bash scripts/install-deps.sh --windows --wine

jobs="$(nproc)"
passed=0
failed=0
# Runs ctest with the given arguments, its output into LOG (and shown as it comes with SHOW=live), adds its
# counts to the totals and exits on a failure.
run_ctest() {
    local show="$1" preset="$2" log="$3"
    shift 3
    local status=0
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        TSAN_OPTIONS="halt_on_error=1" ctest --preset "$preset" -j "$jobs" "$@" 2>&1 |
        if [ "$show" = live ]; then tee "$log"; else cat >"$log"; fi || status=$?
    local summary total failures
    summary="$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)"
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")"
    failures="$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")"
    passed=$((passed + ${total:-0} - ${failures:-0}))
    failed=$((failed + ${failures:-0}))
    if [ "$status" -ne 0 ]; then
        [ "$show" = live ] || cat "$log"
        echo "$passed passed, $((failed > 0 ? failed : 1)) failed"
        exit 1
    fi
}

for preset in linux linux-clang linux-asan linux-tsan; do
    echo "== $preset: build"
    quietly "configuring the $preset preset" cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset: tests"
    run_ctest live "$preset" "build/$preset/ctest-output.log" -LE fuzz-corpus
    # Every kept input of every fuzz harness once through the plain build of the harness: no search.
    echo "== $preset: fuzz corpus replay"
    run_ctest quiet "$preset" "build/$preset/fuzz-replay.log" -L fuzz-corpus --verbose
    grep -E 'inputs replayed|tests passed' "build/$preset/fuzz-replay.log" | sed -E "s#^[0-9]+: corpus $root/#corpus #"
done

echo "== windows: build and check"
bash scripts/build-windows.sh

echo "== windows: under Wine"
log="build/wine-output.log"
status=0
bash scripts/test-wine.sh 2>&1 | tee "$log" || status=$?
summary="$(grep -E '^wine: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)"
passed=$((passed + $(sed -E 's/^wine: ([0-9]+) passed.*/\1/' <<<"${summary:-wine: 0 passed}")))
failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"${summary:-0 failed}")))
if [ "$status" -ne 0 ]; then
    echo "$passed passed, $((failed > 0 ? failed : 1)) failed"
    exit 1
fi

echo "== package: build the .deb, install it, run the installed host against the installed service, purge it"
if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null; then
    bash scripts/check-package.sh
else
    echo "skipped: installing a package needs root and dpkg (run scripts/check-package.sh as root)"
fi

echo "$passed passed, $failed failed"
