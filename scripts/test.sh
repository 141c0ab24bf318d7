#!/usr/bin/env bash
# Builds twice with warnings as errors, plainly (build/) and with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), and runs
# every test against each; then clang-format, clang-tidy and a minute of
# fuzzing of the line reader.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
BUILD_DIR=build bash scripts/build.sh
ctest --test-dir build -j"$jobs" --output-on-failure
bash scripts/loopback_only.sh build || [ $? -eq 77 ]
bash scripts/lint.sh
BUILD_DIR=build-asan bash scripts/build.sh -DSANITIZE=ON
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan -j"$jobs" --output-on-failure
bash scripts/fuzz.sh 60
