#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz": clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a number of executions
# on its seed corpus, all targets in parallel. New inputs go to a work
# corpus in the build folder, so the seed corpus in the tree stays as it is;
# crash, leak, timeout and out-of-memory inputs go to fuzz/crashes/.
#
# Usage: fuzz/run_fuzzers.sh [-n RUNS] [-T SECONDS] [-j JOBS] [-t SECONDS] [TARGET...]
#   -n RUNS     executions per target (default 10000000)
#   -T SECONDS  stop a target after this long even short of RUNS (default: none)
#   -j JOBS     targets run at the same time (default: all)
#   -t SECONDS  time limit per input before it counts as a hang (default 25)
#   TARGET      names such as tray_reply_fuzz (default: every fuzz/*_fuzz.cpp)
# Exit status: 0 when no target found anything, 1 when one did, 2 on a
# build or usage error.
set -u

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=10000000
jobs=0
timeout=25
total=0

while getopts "n:T:j:t:h" opt; do
    case $opt in
        n) runs=$OPTARG ;;
        T) total=$OPTARG ;;
        j) jobs=$OPTARG ;;
        t) timeout=$OPTARG ;;
        h) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

case $runs$jobs$timeout$total in
    *[!0-9]*) echo "run_fuzzers: -n, -T, -j and -t take whole numbers" >&2; exit 2 ;;
esac

if [ $# -gt 0 ]; then
    targets=$*
else
    targets=$(cd "$here" && ls *_fuzz.cpp 2>/dev/null | sed 's/\.cpp$//')
fi
[ -n "$targets" ] || { echo "run_fuzzers: no fuzz targets" >&2; exit 2; }

cd "$top" || exit 2
echo "run_fuzzers: building the fuzz preset"
if ! cmake --preset fuzz >/dev/null || ! cmake --build --preset fuzz; then
    echo "run_fuzzers: build failed" >&2
    exit 2
fi

bin=$top/build/fuzz/fuzz
work=$top/build/fuzz/fuzz-work
crashes=$here/crashes
mkdir -p "$work" "$crashes"

# One target: its work corpus starts from the seed corpus; libFuzzer's
# final statistics give the number of executions.
run_one() {
    name=$1
    log=$work/$name.log
    mkdir -p "$work/$name"
    if [ -d "$here/corpus/$name" ]; then
        cp -R "$here/corpus/$name/." "$work/$name/" 2>/dev/null
    fi
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin/$name" -runs="$runs" -max_total_time="$total" -timeout="$timeout" -print_final_stats=1 \
        -artifact_prefix="$crashes/$name-" "$work/$name" >"$log" 2>&1
    echo $? >"$work/$name.status"
}

for name in $targets; do
    [ -x "$bin/$name" ] || { echo "run_fuzzers: $name was not built" >&2; exit 2; }
done

started=$(date +%s)
running=0
for name in $targets; do
    rm -f "$work/$name.status"
    echo "run_fuzzers: $name: $runs executions"
    run_one "$name" &
    running=$((running + 1))
    if [ "$jobs" -gt 0 ] && [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait
elapsed=$(( $(date +%s) - started ))

found=0
printf '\n%-22s %14s %10s  %s\n' target executions "exec/s" result
for name in $targets; do
    log=$work/$name.log
    status=$(cat "$work/$name.status" 2>/dev/null || echo 1)
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    if [ "$status" -eq 0 ]; then
        result=ok
    else
        found=1
        artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
        kind=$(grep -m1 -o 'ERROR: [A-Za-z]*Sanitizer: [a-z-]*\|ERROR: libFuzzer: [a-z-]*\|runtime error: .*' "$log")
        result="FOUND ${kind:-exit status $status}${artifact:+ -> $artifact}"
    fi
    printf '%-22s %14s %10s  %s\n' "$name" "${executed:-?}" "${rate:-?}" "$result"
done
echo "run_fuzzers: ${elapsed}s; logs in $work"
exit $found
