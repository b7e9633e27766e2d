#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each one for SECONDS seconds (default 60), as many at a time as there are processors
# (each run is single-threaded):
#   scripts/fuzz.sh [SECONDS]
# The seeds of fuzz/corpus/TARGET are copied into build/fuzz/corpus/TARGET, which receives
# the new inputs a run finds; crash files go to build/fuzz/artifacts/TARGET and each run's
# output to build/fuzz/logs/TARGET.log. Nothing is written into the source tree.
set -u
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in
    ''|*[!0-9]*|0) echo "Usage: scripts/fuzz.sh [SECONDS], SECONDS a whole number above 0" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz >/dev/null || {
    echo "Build fuzz failed." >&2
    exit 1
}

build=$(pwd)/build/fuzz
targets=$(cat "$build/fuzz_targets.txt")
at_once=$(nproc 2>/dev/null || echo 1)

# One run; its exit code goes to logs/TARGET.status.
run_target() {
    corpus=$build/corpus/$1
    artifacts=$build/artifacts/$1
    mkdir -p "$corpus" "$artifacts"
    cp fuzz/corpus/"$1"/* "$corpus"/
    # From inside build/fuzz, so that nothing libFuzzer writes can land anywhere else.
    (cd "$build" && "$build/fuzz/fuzz_$1" -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus") >"$build/logs/$1.log" 2>&1
    echo $? >"$build/logs/$1.status"
}

rm -rf "$build/logs"
mkdir -p "$build/logs"
running=0
for target in $targets; do
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$at_once" ]; then
        wait
        running=0
    fi
done
wait

passed=0
failed=0
for target in $targets; do
    log=$build/logs/$target.log
    if [ "$(cat "$build/logs/$target.status" 2>/dev/null)" = 0 ]; then
        passed=$((passed + 1))
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        inputs=$(ls "$build/corpus/$target" | wc -l)
        printf 'ok   %-18s %10s runs %8s/s %6s corpus inputs\n' "$target" "$runs" "$rate" "$inputs"
    else
        failed=$((failed + 1))
        echo "FAIL $target: the input is in build/fuzz/artifacts/$target, the output in build/fuzz/logs/$target.log"
        grep -E 'broken rule|ERROR: |SUMMARY: ' "$log" | head -n 5
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
