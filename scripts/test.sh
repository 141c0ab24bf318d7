#!/usr/bin/env bash
# Builds with warnings as errors and runs every test.
set -eu
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" -j"$(nproc)" --output-on-failure
