#!/usr/bin/env bash
# What more cores buy: builds the copies of the variants of more than one
# process (docs/cores.md) and the program's own copy, as the experiments
# build them, and runs build/bench/cores_bench on them: about 20 seconds
# at 3 seconds a point, once built. It needs 6 processors: given fewer, it says how many
# it may use and ends 77.
# Usage: bench/cores_bench.sh [seconds per point, default 3]
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files go with it
# (scripts/in_own_namespace.sh). It builds and runs build/, or $BUILD_DIR;
# with NO_BUILD=1 it runs that build as it is (scripts/build.sh).
set -eu
cd "$(dirname "$0")/.."
if [ -z "${CORES_BENCH_OWNED:-}" ]; then
    bash scripts/setup.sh experiments >&2
    CORES_BENCH_OWNED=1 exec bash scripts/in_own_namespace.sh --tmp -- bash "$PWD/bench/$(basename "$0")" "$@"
fi
needed=6
if [ "$(nproc)" -lt $needed ]; then
    echo "cores_bench needs $needed processors (4 for the servers, 2 for the load); this run may use $(nproc)" >&2
    exit 77
fi
build=${BUILD_DIR:-build}
BUILD_DIR=$build bash scripts/build.sh >&2
build=$(cd "$build" && pwd)
# What helpers.sh's built_copy reads, as scripts/experiment.sh sets it.
source_dir=$PWD variants=$PWD/docs/variants patience=30
# shellcheck source=../scripts/experiments/helpers.sh
source scripts/experiments/helpers.sh
cd "$(mktemp -d)"
program=$(built_copy) || exit 1
herd=$(built_copy "$variants/herd.patch") || exit 1
exclusive=$(built_copy "$variants/exclusive.patch") || exit 1
reuseport=$(built_copy "$variants/reuseport.patch") || exit 1
exec "$build/bench/cores_bench" "$program" "$herd" "$exclusive" "$reuseport" "${1:-3}"
