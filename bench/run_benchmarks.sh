#!/usr/bin/env bash
# Runs every benchmark once: the echo and request sweeps, the flood latency
# benchmark, console_client against nc and the idle-connection curve, and
# draws the sweeps as SVG with gnuplot (installed when missing). About 26
# minutes on 4 cores, the build included (idle_bench about 14 of them).
# Results go to build/bench-results/ (or $BENCH_RESULTS), so the checkout
# stays clean; --update writes them over the tracked ones in bench/results/,
# which the README and docs/performance.md show. Every figure that misses
# its target is marked MISS, and the run ends by listing them.
# Usage: bench/run_benchmarks.sh [--update] [seconds per point, default 3]
# BASELINE_BUILD=DIR (a build of another commit) adds the flooders' rates
# against that build's servers.
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files (the compiler's among them)
# go with it (scripts/in_own_namespace.sh). It builds and runs build/, or
# $BUILD_DIR; with NO_BUILD=1 it runs that build as it is (scripts/build.sh).
set -eu
cd "$(dirname "$0")/.."
if [ -z "${BENCH_OWNED:-}" ]; then
    bash scripts/setup.sh bench
    BENCH_OWNED=1 exec bash scripts/in_own_namespace.sh --tmp -- bash "$PWD/bench/$(basename "$0")" "$@"
fi
build=${BUILD_DIR:-build}
out=${BENCH_RESULTS:-$build/bench-results}
if [ "${1:-}" = "--update" ]; then
    out=bench/results
    shift
fi
seconds=${1:-3}
BUILD_DIR=$build bash scripts/build.sh
mkdir -p "$out"
"$build"/bench/echo_bench "$seconds" "$out" | tee "$out/echo_bench.txt"
"$build"/bench/request_bench "$seconds" "$out" | tee "$out/request_bench.txt"
baseline=()
if [ -n "${BASELINE_BUILD:-}" ]; then
    baseline=("$BASELINE_BUILD/echo_server" "$BASELINE_BUILD/request_server")
fi
"$build"/bench/latency_bench 5 2000 "${baseline[@]}" | tee "$out/latency_bench.txt"
bash bench/client_bench.sh "$build" 5 | tee "$out/client_bench.txt"
"$build"/bench/idle_bench 1000 "$out" | tee "$out/idle_bench.txt"
gnuplot -e "results='$out'" bench/plot.gp
echo "figures and pictures in $out/"
missed=$(grep -h MISS "$out"/*_bench.txt || true)
if [ -n "$missed" ]; then
    echo "missed their targets:"
    echo "$missed"
else
    echo "every figure met its target"
fi
