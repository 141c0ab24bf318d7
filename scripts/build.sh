#!/usr/bin/env bash
# Installs what building needs (scripts/setup.sh) and builds into build/ (or
# $BUILD_DIR), with warnings as errors: the three programs, the benchmarks
# (build/bench/) and the test helpers they share; in a new folder not the
# tests, and in one configured before whatever it was configured with. Its
# arguments go to cmake, so -DBUILD_TESTING=ON builds the tests too
# (scripts/test.sh does). About 20 seconds on 2 cores the first time. A
# build interrupted at any moment is made whole by the next
# (scripts/guarded_build.sh).
# NO_BUILD=1: the folder is a build of someone else's, as a test suite runs
# from it; it is used as it is, and neither configured nor built.
set -eu
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
if [ -n "${NO_BUILD:-}" ]; then
    [ -f "$dir/CMakeCache.txt" ] || { echo "build: NO_BUILD is set, and $dir/ holds no build" >&2; exit 1; }
    exit 0
fi
set_name=build
for arg in "$@"; do
    [ "$arg" = "-DBUILD_TESTING=ON" ] && set_name=test
done
bash scripts/setup.sh "$set_name"
# shellcheck source=guarded_build.sh
source scripts/guarded_build.sh
# A new folder builds no tests unless asked; one configured before keeps its
# setting, so that a benchmark or an experiment building build/ while its
# tests run does not take them away.
testing=()
[ -f "$dir/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
configure_and_build() {
    cmake -S . -B "$dir" -DWERROR=ON "${testing[@]}" "$@" >/dev/null &&
        cmake --build "$dir" -j"$(nproc)"
}
guarded_build "$dir" configure_and_build "$@"
