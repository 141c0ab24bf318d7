#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources; fails on any
# finding. Needs build/ (scripts/build.sh) for its compile commands. Finds
# the sources itself, so it works in a tarball as in a checkout.
set -eu
cd "$(dirname "$0")/.."
dirs=(common echo_server request_server console_client tests bench)
mapfile -t files < <(find "${dirs[@]}" -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run -Werror "${files[@]}"
# The fuzz target builds with clang alone, outside build/.
printf '%s\n' "${files[@]}" | grep '\.cpp$' | grep -v fuzz_readline |
    xargs -P"$(nproc)" -n1 clang-tidy -p build --quiet 2>/dev/null
echo "clang-format and clang-tidy: clean"
