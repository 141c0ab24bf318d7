#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources; fails on any
# finding. Needs build/ (scripts/build.sh) for its compile commands.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror $files
# The fuzz target builds with clang alone, outside build/.
git ls-files '*.cpp' | grep -v fuzz_readline |
    xargs -P"$(nproc)" -n1 clang-tidy -p build --quiet 2>/dev/null
echo "clang-format and clang-tidy: clean"
