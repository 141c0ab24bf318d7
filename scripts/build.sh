#!/usr/bin/env bash
# Installs what building needs and builds the three programs into build/
# (or $BUILD_DIR), without the tests; arguments go to cmake, so
# -DBUILD_TESTING=ON builds the tests too (scripts/test.sh does).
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
