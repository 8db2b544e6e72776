#!/usr/bin/env bash
# Builds and runs the benchmark suite: each measure of the module beside its baseline, printed and written as JSON.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bench.sh [agent-bench options]

Installs what is missing (Debian packages, with apt-get; Google Benchmark among them), configures a
release build in build/bench with the benchmarks on, builds it and runs agent-bench, which prints
each measure beside its baseline (their ratio and the target) and writes everything to
build/bench/results.json. Options are passed on to agent-bench (e.g. --benchmark_filter=rpc);
`build/bench/bench/agent-bench --help` lists them once built. Takes a few minutes and about
1.1 GiB of space under $TMPDIR (default /tmp) for the index file, removed at the end.
USAGE
}

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh --bench

build=build/bench
echo "== bench: configure and build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
jobs="$(nproc)"
cmake --build "$build" --target agent-bench -j "$(( jobs < 6 ? jobs : 6 ))"

echo "== bench: run"
"$build/bench/agent-bench" --results "$build/results.json" "$@"
