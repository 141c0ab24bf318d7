#!/usr/bin/env bash
# Installs what building needs (scripts/setup.sh) and builds into build/ (or
# $BUILD_DIR), with warnings as errors: the three programs, the benchmarks
# (build/bench/) and the test helpers they share; in a new folder not the
# tests, and in one configured before whatever it was configured with. Its
# arguments go to cmake, so -DBUILD_TESTING=ON builds the tests too
# (scripts/test.sh does). About 20 seconds on 2 cores the first time.
set -eu
cd "$(dirname "$0")/.."
set_name=build
for arg in "$@"; do
    [ "$arg" = "-DBUILD_TESTING=ON" ] && set_name=test
done
bash scripts/setup.sh "$set_name"
dir=${BUILD_DIR:-build}
# A new folder builds no tests unless asked; one configured before keeps its
# setting, so that a benchmark or an experiment building build/ while its
# tests run does not take them away.
testing=()
[ -f "$dir/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
cmake -S . -B "$dir" -DWERROR=ON "${testing[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
