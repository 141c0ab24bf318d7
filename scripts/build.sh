#!/usr/bin/env bash
# Installs what is missing and builds into build/ (or $BUILD_DIR).
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -DWERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
