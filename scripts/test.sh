#!/usr/bin/env bash
# The test command. Builds twice with warnings as errors, plainly (build/)
# and with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# and runs every test against each; shows that the suite sends nothing
# beyond loopback even on the host's network; runs clang-format and
# clang-tidy, and a minute of fuzzing of the line reader. Every stage runs,
# whatever became of the others. The last lines say how each stage went,
# and the very last counts the tests: each ctest test of both builds, and
# one for each other stage.
set -u
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0 failed=0 skipped=0
verdicts=()

# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files (the compiler's among them)
# go with it; the suite runs as the user who started it
# (scripts/in_own_namespace.sh).
if [ -z "${TEST_OWNED:-}" ]; then
    bash scripts/setup.sh test || exit 1
    TEST_OWNED=1 exec bash scripts/in_own_namespace.sh --keep-user --tmp -- bash "$PWD/scripts/$(basename "$0")" "$@"
fi

# How long since the stage began, as "N s".
took() { echo "$((SECONDS - stage_start)) s"; }

# The tests of a ctest run (its console log $1, its folder $2) that were
# skipped, a line each: the name, and why, as the test said it (gtest's
# line after "Skipped", or a line "skipped: ..." of the test's own).
skipped_tests() {
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1" |
        awk 'NR == FNR { names[$0] = 1; next }
             / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
             said == 1 { why[name] = $0; said = 0; next }
             /: Skipped$/ { said = 1; next }
             /^skipped: / && !(name in why) { why[name] = substr($0, 10) }
             END { for (n in names) print "  skipped " n ": " (n in why ? why[n] : "it said not why") }' \
            - "$2/Testing/Temporary/LastTest.log" | sort
}

# A build and its ctest run: name, what it does, build folder, cmake arguments.
ctest_stage() {
    local name=$1 what=$2 dir=$3
    shift 3
    echo "=== $name: $what"
    stage_start=$SECONDS
    if ! BUILD_DIR=$dir bash scripts/build.sh -DBUILD_TESTING=ON "$@"; then
        failed=$((failed + 1))
        verdicts+=("$name: FAILED to build ($(took))")
        return
    fi
    local log=$dir/ctest.log
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure 2>&1 | tee "$log"
    local counts total fails skips seed
    counts=$(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -n 1)
    if [ -z "$counts" ]; then
        failed=$((failed + 1))
        verdicts+=("$name: FAILED, ctest did not finish ($(took))")
        return
    fi
    read -r fails total <<<"$counts"
    skips=$(grep -c '(Skipped)$' "$log")
    seed=$(grep -aho 'soak seed [0-9]*' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null |
        head -n 1 | cut -d' ' -f3)
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
    verdicts+=("$name: $((total - fails - skips)) passed, $fails failed, $skips skipped in $(took)${seed:+; soak seed $seed (replay: SOAK_SEED=$seed $dir/tests/soak_test)}")
    [ "$skips" -eq 0 ] || mapfile -t -O ${#verdicts[@]} verdicts < <(skipped_tests "$log" "$dir")
}

# A stage that counts as one test: name, what it does, command. Status 77
# is a skip, and a line "skipped: WHY" of the command's says why. A last
# line "verdict: TEXT" of the command's goes into its verdict.
check_stage() {
    local name=$1 what=$2 status=0 log detail why
    shift 2
    echo "=== $name: $what"
    stage_start=$SECONDS
    log=$(mktemp)
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    detail=$(sed -n 's/^verdict: //p' "$log" | tail -n 1)
    why=$(sed -n 's/^skipped: //p' "$log" | tail -n 1)
    rm -f "$log"
    case $status in
    0) passed=$((passed + 1)); verdicts+=("$name: passed in $(took)${detail:+ ($detail)}") ;;
    77) skipped=$((skipped + 1)); verdicts+=("$name: skipped in $(took): ${why:-it said not why}") ;;
    *) failed=$((failed + 1)); verdicts+=("$name: FAILED (status $status${detail:+: $detail}) in $(took)") ;;
    esac
}

ctest_stage "plain build and tests" \
    "builds into build/ and runs every test, the minute-long soak among them (about 3 minutes on 2 cores)" build
check_stage "the suite on host loopback sends nothing beyond it" \
    "the suite again, on host loopback inside a namespace whose one way out is counted, one test at a time (about 4 minutes on 2 cores; root only)" \
    bash scripts/loopback_only.sh build
check_stage "clang-format and clang-tidy" \
    "checks every source file's format and runs clang-tidy on each, a line per file (about 3 minutes on 2 cores)" bash scripts/lint.sh
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest_stage "sanitized build and tests" \
    "builds with ASan and UBSan into build-asan/ and runs every test against it (about 4 minutes on 2 cores)" \
    build-asan -DSANITIZE=ON
check_stage "a minute of fuzzing the line reader" \
    "builds the fuzz target with clang and fuzzes Readline for 60 s (about 1 minute)" \
    bash scripts/fuzz.sh 60

echo
echo "=== verdict"
for v in "${verdicts[@]}"; do
    echo "$v"
done
echo "summary: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
