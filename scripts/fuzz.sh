#!/usr/bin/env bash
# Builds the line reader's fuzz target with clang and runs it for the given
# number of seconds (default 60) on a copy of the seed corpus.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files (the compiler's among them)
# go with it (scripts/in_own_namespace.sh).
if [ -z "${FUZZ_OWNED:-}" ]; then
    bash scripts/setup.sh test
    FUZZ_OWNED=1 exec bash scripts/in_own_namespace.sh --tmp -- bash "$PWD/scripts/$(basename "$0")" "$@"
fi
configure_and_build() {
    CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DBUILD_TESTING=OFF -DWERROR=ON >/dev/null &&
        cmake --build build-fuzz --target fuzz_readline -j"$(nproc)"
}
# shellcheck source=guarded_build.sh
source scripts/guarded_build.sh
guarded_build build-fuzz configure_and_build
mkdir -p build-fuzz/corpus
cp tests/fuzz_corpus/* build-fuzz/corpus/
status=0
build-fuzz/tests/fuzz_readline -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ build-fuzz/corpus >build-fuzz/fuzz.log 2>&1 || status=$?
grep -E 'Done|ERROR|SUMMARY|deadly|Test unit written' build-fuzz/fuzz.log || true
[ "$status" -eq 0 ] || {
    echo "fuzz_readline failed; see build-fuzz/fuzz.log. To keep the input it wrote" \
         "(build-fuzz/crash-*) guarding, copy it into tests/fuzz_corpus under a name" \
         "that says what it shows (crash-* names are ignored as generated)" >&2
    exit 1
}
