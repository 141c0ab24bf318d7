#!/usr/bin/env bash
# Regenerates the README's performance figures and pictures: builds, runs
# the sweeps and the flood latency benchmark, keeps what they print and the
# data in bench/results/, and draws the sweeps there as SVG with gnuplot.
# Usage: bench/run_benchmarks.sh [seconds per point, default 3]
# BASELINE_BUILD=DIR (a build of another commit) adds the flooders' rates
# against that build's servers.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-3}
if ! command -v gnuplot >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "The pictures need gnuplot: sudo apt-get install -y gnuplot-nox" >&2
        exit 1
    fi
    echo "Installing gnuplot-nox"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox
fi
bash scripts/build.sh
out=bench/results
mkdir -p "$out"
build/bench/echo_bench "$seconds" "$out" | tee "$out/echo_bench.txt"
build/bench/request_bench "$seconds" "$out" | tee "$out/request_bench.txt"
baseline=()
if [ -n "${BASELINE_BUILD:-}" ]; then
    baseline=("$BASELINE_BUILD/echo_server" "$BASELINE_BUILD/request_server")
fi
build/bench/latency_bench 5 2000 "${baseline[@]}" | tee "$out/latency_bench.txt"
gnuplot -e "results='$out'" bench/plot.gp
echo "figures and pictures in $out/"
