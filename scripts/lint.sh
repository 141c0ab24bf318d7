#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources; fails on any
# finding. Installs what it needs (scripts/setup.sh test) and configures a
# build folder of its own, build-lint/, with the tests, for the compile
# commands clang-tidy reads; nothing is compiled there. Finds the sources
# itself, so it works in a tarball as in a checkout. About a minute.
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
cmake -S . -B build-lint -DBUILD_TESTING=ON >/dev/null
dirs=(common echo_server request_server console_client tests bench)
mapfile -t files < <(find "${dirs[@]}" -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run -Werror "${files[@]}"
# The fuzz target builds with clang alone, outside these compile commands.
printf '%s\n' "${files[@]}" | grep '\.cpp$' | grep -v fuzz_readline |
    xargs -P"$(nproc)" -n1 clang-tidy -p build-lint --quiet 2>/dev/null
echo "clang-format and clang-tidy: clean"
