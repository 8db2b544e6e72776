#!/usr/bin/env bash
# Builds and runs the benchmark suite: each measure of the module beside its peers and floors, printed, written as
# JSON and its scaling rows drawn as SVG charts.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bench.sh [agent-bench options]

Installs what is missing (Debian packages, with apt-get: Google Benchmark, the peers gRPC and
LTTng-UST with lttng-tools, gnuplot), configures a release build in build/bench with the benchmarks
on, builds it and runs agent-bench: three interleaved rounds of every measure beside its peers and
floors, then a table of each row against its target (medians; min/median/max of every ratio),
everything written to build/bench/results.json and the scaling rows drawn beside it as SVG charts
(rpc-64B.svg, rpc-64KiB.svg, trace-{0,1,3}-sessions.svg, index.svg).
Options are passed on to agent-bench, e.g. --rounds 1 or --benchmark_filter=rpc/ to run a subset;
`build/bench/bench/agent-bench --help` lists them once built. A full run takes several minutes and
about 3.2 GiB of space under $TMPDIR (default /tmp) for the index files, removed at the end. The
LTTng measures start their own lttng-sessiond and stop it by its pid; they skip when another
session daemon of this user is running.
USAGE
}

case "${1:-}" in
    -h|--help) usage; exit 0 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/lib/quietly.sh"
bash scripts/install-deps.sh --bench

build=build/bench
echo "== bench: configure and build ($build)"
quietly "configuring the bench build" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF
jobs="$(nproc)"
cmake --build "$build" --target agent-bench -j "$(( jobs < 6 ? jobs : 6 ))"

echo "== bench: run"
status=0
rm -f "$build/results.json"
"$build/bench/agent-bench" --results "$build/results.json" "$@" || status=$?
if [ -f "$build/results.json" ]; then
    echo "== bench: charts"
    python3 scripts/bench-charts.py "$build/results.json"
fi
exit "$status"
