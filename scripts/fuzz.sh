#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 30),
# two at a time, starting from seed corpora made by the tests' own builders; the Python target
# (atheris, over vxq.ImageFile and the commands) runs beside the manifest target.
# `fuzz.sh ci` runs a fixed number of inputs from a fixed seed instead (a few seconds each):
# the same inputs on every run, so the test command fails only for a regression.
# Each target runs on a CPU of its own: the library's reading threads of one process on several
# cores fight over the fuzzer's shared counters (a TIFF input took 16 s spread over 15 cores,
# 2 s on one).
# Inputs that once found a fault (tests/fuzz/regressions/TARGET) are replayed first.
# Findings land in build/fuzz/findings; the corpora grow in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
# Each 3 to 8 s on one core shared with another fuzzer (load 12 of 15).
declare -A ci_runs=([ContainerFuzzer]=2000 [LiteVariantFuzzer]=100000 [XmlVariantFuzzer]=30000
                    [TiffFuzzer]=300 [ManifestFuzzer]=1500 [PythonFuzzer]=100)
# The CPUs this script may use, two at a time: one for each target of a pair.
mapfile -t cpus < <(python3 -c "import os; print(*sorted(os.sched_getaffinity(0)), sep='\n')")

scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DVXQ_FUZZ=ON >/dev/null
cmake --build build/fuzz -j2

# The seeds come from the Python package's writers.
python3 -P -c "import vxq._sdk._native" 2>/dev/null || python3 -m pip install --quiet --no-build-isolation .
rm -rf build/fuzz/seeds
python3 -P tests/fuzz/make_seeds.py build/fuzz/seeds >/dev/null

mkdir -p build/fuzz/findings build/fuzz/logs
run() {
    local target="$1" seeds=() limit seed pin=()
    for seed in $2; do seeds+=("build/fuzz/seeds/$seed"); done
    command -v taskset >/dev/null && pin=(taskset -c "${cpus[$3 % ${#cpus[@]}]}")
    local program=("${pin[@]}" build/fuzz/tests/fuzz/vxq_fuzz_"$target")
    [ "$target" = PythonFuzzer ] && program=("${pin[@]}" python3 -P tests/fuzz/python_fuzz.py)
    if [ "$seconds" = ci ]; then
        rm -rf "build/fuzz/corpus/$target"
        limit="-seed=1 -runs=${ci_runs[$target]}"
    else
        limit="-max_total_time=$seconds"
    fi
    # Inputs that once found a fault are replayed first on every run.
    if [ -d "tests/fuzz/regressions/$target" ]; then seeds+=("tests/fuzz/regressions/$target"); fi
    mkdir -p "build/fuzz/corpus/$target"
    # The minimised crash input lands in findings; the log keeps the executions count.
    # shellcheck disable=SC2086
    if "${program[@]}" $limit -timeout=60 -rss_limit_mb=2560 \
        -artifact_prefix="build/fuzz/findings/$target-" -print_final_stats=1 \
        "build/fuzz/corpus/$target" "${seeds[@]}" >"build/fuzz/logs/$target.log" 2>&1; then
        echo "$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "build/fuzz/logs/$target.log" | grep -o '[0-9]*$') runs, no finding"
    else
        echo "$target: FINDING, see build/fuzz/logs/$target.log"
        tail -40 "build/fuzz/logs/$target.log"
        return 1
    fi
}

status=0
run ContainerFuzzer container 0 & a=$!
run LiteVariantFuzzer litevariant 1 & b=$!
wait $a || status=1; wait $b || status=1
run TiffFuzzer tiff 0 & a=$!
run XmlVariantFuzzer xmlvariant 1 & b=$!
wait $a || status=1; wait $b || status=1
run ManifestFuzzer manifest 0 & a=$!
run PythonFuzzer "container tiff" 1 & b=$!
wait $a || status=1; wait $b || status=1
exit $status
