#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources; fails on any
# finding. Installs what it needs (scripts/setup.sh test) and configures a
# build folder of its own, build-lint/, with the tests, for the compile
# commands clang-tidy reads; nothing is compiled there. Finds the sources
# itself, so it works in a tarball as in a checkout. About 4 minutes on 2
# cores.
set -eu
cd "$(dirname "$0")/.."
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files (the compiler's among them)
# go with it (scripts/in_own_namespace.sh).
if [ -z "${LINT_OWNED:-}" ]; then
    bash scripts/setup.sh test
    LINT_OWNED=1 exec bash scripts/in_own_namespace.sh --tmp -- bash "$PWD/scripts/$(basename "$0")" "$@"
fi
# shellcheck source=guarded_build.sh
source scripts/guarded_build.sh
guarded_build build-lint cmake -S . -B build-lint -DBUILD_TESTING=ON >/dev/null
dirs=(common echo_server request_server console_client support tests bench)
mapfile -t files < <(find "${dirs[@]}" -name '*.cpp' -o -name '*.h' | sort)
echo "clang-format: checking the format of ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}"
echo "clang-format: clean"
# The fuzz target builds with clang alone, outside these compile commands.
# A line per file as each is done, so a long run shows where it is.
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' | grep -v fuzz_readline)
echo "clang-tidy: ${#sources[@]} files, $(nproc) at a time"
printf '%s\n' "${sources[@]}" |
    xargs -P"$(nproc)" -I{} sh -c 'clang-tidy -p build-lint --quiet "$1" 2>/dev/null &&
        echo "clang-tidy: $1 clean" || { echo "clang-tidy: $1 has findings"; exit 1; }' sh {}
echo "clang-format and clang-tidy: clean"
