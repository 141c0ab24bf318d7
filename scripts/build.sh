#!/usr/bin/env bash
# Installs what building needs (scripts/setup.sh) and builds into build/ (or
# $BUILD_DIR), with warnings as errors: the three programs, the benchmarks
# (build/bench/) and the test helpers they share, but not the tests. Its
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
cmake -S . -B "$dir" -DWERROR=ON -DBUILD_TESTING=OFF "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
