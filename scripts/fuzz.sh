#!/bin/sh
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang in build-fuzz and runs each one for
# SECONDS (default 30), as many at once as there are processors, on a copy of its seed corpus
# (build-fuzz/corpus/<target>, which keeps what earlier runs found). Each run's full log goes to
# build-fuzz/logs/<target>.log; only the final statistics and the result are printed, in the
# targets' order. Exits non-zero when a target finds a crash, a
# hang, a leak or a failed property; the crashing input is kept under build-fuzz/artifacts/.
#
# Usage: sh scripts/fuzz.sh [SECONDS]
# Needs clang and libclang-rt-dev (scripts/install-deps.sh --tests installs them). JOBS sets the
# build's parallelism and how many targets run at once (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-30}
case $seconds in
    '' | *[!0-9]*)
        echo "usage: sh scripts/fuzz.sh [SECONDS]" >&2
        exit 2
        ;;
esac
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
out=build-fuzz

targets=""
for src in fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    name=$(basename "$src" .cpp)
    targets="$targets $name"
done
if [ -z "$targets" ]; then
    echo "no fuzz targets in fuzz/" >&2
    exit 2
fi

echo "building fuzz targets in $out"
mkdir -p "$out/logs" "$out/artifacts"
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DMORVANE_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/logs/configure.log" 2>&1 || {
    cat "$out/logs/configure.log" >&2
    exit 1
}
# shellcheck disable=SC2086  # the target list is meant to split
cmake --build "$out" -j "$jobs" --target $targets

# Undefined behaviour stops the run (and so is reported as a crash) instead of being printed.
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export UBSAN_OPTIONS

# Runs target $1 for its time; its summary goes to $out/logs/<base>.summary and its exit status
# to $out/logs/<base>.status.
run_target() {
    t=$1
    base=${t%_fuzz}
    corpus="$out/corpus/$base"
    mkdir -p "$corpus"
    if [ -d "fuzz/corpus/$base" ]; then
        cp -R "fuzz/corpus/$base/." "$corpus/"
    fi
    dict=""
    case $base in
        records) dict=fuzz/json.dict ;;
        content_disposition | http_text) dict=fuzz/header.dict ;;
    esac
    log="$out/logs/$base.log"
    status=0
    "$out/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$base-" ${dict:+-dict="$dict"} "$corpus" \
        >"$log" 2>&1 || status=$?
    {
        grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -n 1 || true
        grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" |
            sed 's/^stat:://; s/:  */: /' | tr '\n' ' '
        echo
    } >"$out/logs/$base.summary"
    echo "$status" >"$out/logs/$base.status"
}

# Each target is one process on one processor: as many run at once as there are processors,
# each for its full time.
failed=""
# shellcheck disable=SC2086  # the target list is meant to split
set -- $targets
while [ $# -gt 0 ]; do
    batch=""
    # shellcheck disable=SC2086  # counted by its words
    while [ $# -gt 0 ] && [ "$(echo $batch | wc -w)" -lt "$jobs" ]; do
        batch="$batch $1"
        shift
    done
    for t in $batch; do
        run_target "$t" &
    done
    wait
    for t in $batch; do
        base=${t%_fuzz}
        log="$out/logs/$base.log"
        status=$(cat "$out/logs/$base.status")
        echo "== $t, $seconds s"
        cat "$out/logs/$base.summary"
        if [ "$status" -eq 0 ]; then
            echo "$t: ok"
        else
            failed="$failed $t"
            echo "$t: FAILED (exit status $status); log: $log"
            # The tail holds the sanitizer's report and stack; the input's bytes are left out.
            grep -v -E '^(0x[0-9a-f]|Base64: )' "$log" | tail -n 30
            input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
            if [ -n "$input" ]; then
                echo "crashing input: $input"
                echo "reproduce with: $out/$t $input"
            fi
        fi
    done
done

if [ -n "$failed" ]; then
    echo "fuzzing found problems in:$failed" >&2
    exit 1
fi
echo "all fuzz targets ran clean for $seconds s each"
