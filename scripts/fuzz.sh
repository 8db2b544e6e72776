#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# fuzzes each target for a while, starting from its corpus in fuzz/corpora/TARGET/. A crash leaves its input in
# build/fuzz/crashes/TARGET/: fix it, then keep the input in fuzz/corpora/TARGET/ so that every test run replays it.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/fuzz.sh [TARGET|all] [SECONDS]

Builds build/fuzz (clang, libFuzzer, ASan+UBSan), then fuzzes TARGET, or every target (the default,
"all"), for SECONDS each (default 60). Inputs found go to build/fuzz/corpora/TARGET/, which later runs
continue from; the seeds in fuzz/corpora/TARGET/ are read, not changed. A crash, leak, timeout or
sanitizer report fails that target (exit status 1), its input in build/fuzz/crashes/TARGET/. At the
end of each target: the executions, coverage (cov: edges, ft: features) and corpus size.

Environment:
  FUZZ_PARALLEL=N   fuzz up to N targets at once (default 1)
  FUZZ_MERGE=1      afterwards, add to fuzz/corpora/TARGET/ the found inputs that reach new coverage

Targets (--list prints them): the folders of fuzz/corpora/.
USAGE
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/quietly.sh"
mapfile -t targets < <(find fuzz/corpora -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)

target="${1:-all}"
seconds="${2:-60}"
case "$target" in
    -h|--help) usage; exit 0 ;;
    --list) printf '%s\n' "${targets[@]}"; exit 0 ;;
esac
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
    exit 2
fi
if [ "$target" = all ]; then
    selected=("${targets[@]}")
elif [ -d "fuzz/corpora/$target" ]; then
    selected=("$target")
else
    echo "fuzz.sh: unknown target '$target'; targets: ${targets[*]}" >&2
    exit 2
fi
parallel="${FUZZ_PARALLEL:-1}"
if ! [[ "$parallel" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz.sh: FUZZ_PARALLEL must be a positive whole number" >&2
    exit 2
fi

bash scripts/install-deps.sh --fuzz
build=build/fuzz
quietly "configuring the fuzz build" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DAGENT_FUZZ=ON -DAGENT_SANITIZE=address,undefined -DAGENT_TEST_CONTROLS=OFF \
    -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target $(printf 'fuzz-%s ' "${selected[@]}")

# The shared sanitizer runtime comes after the project's libraries in the load order, which is harmless here.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

fuzz_one() {
    local name="$1" binary="$build/fuzz/fuzz-$1" found="$build/corpora/$1" crashes="$build/crashes/$1"
    local log="$build/$1.log" status=0
    mkdir -p "$found" "$crashes"
    # Inputs may grow to what the formats carry in one piece: a full PDU fragment, a whole trace message.
    "$binary" "$found" "fuzz/corpora/$name" -max_total_time="$seconds" -max_len=70000 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || status=$?
    # One block per target, so that targets fuzzed side by side do not interleave their lines.
    local summary
    summary="== $name: ${seconds}s, log $log
$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true)"
    if [ "$status" -ne 0 ]; then
        summary+="
FAILED (status $status), input in $crashes/:
$(grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -5 || true)"
    fi
    printf '%s\n' "$summary"
    if [ "$status" -eq 0 ] && [ "${FUZZ_MERGE:-0}" = 1 ]; then
        "$binary" -merge=1 "fuzz/corpora/$name" "$found" >>"$log" 2>&1 || status=$?
        echo "merged into fuzz/corpora/$name: $(find "fuzz/corpora/$name" -type f | wc -l) inputs"
    fi
    return "$status"
}

status=0
running=0
for name in "${selected[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    fuzz_one "$name" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit "$status"
