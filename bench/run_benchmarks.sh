#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The side-by-side run behind bench/README.md's results: library, floor and peers at every input
# shape, pinned to one core where taskset exists, 15 interleaved repetitions, medians.
#
#   bench/run_benchmarks.sh [BUILD_DIR] [REPORT.json]
#       (defaults build/bench, and BUILD_DIR/bench-results.json)
set -eu

build=${1:-build/bench}
report=${2:-$build/bench-results.json}
bench=$build/bench/logmanager_bench
[ -x "$bench" ] || { echo "no $bench: run cmake --workflow --preset bench first" >&2; exit 1; }

pin=""
command -v taskset >/dev/null && pin="taskset -c $(($(nproc) - 1))"

filter='^BM_(Library|Floor|FloorInlineClear|Peer[A-Za-z]*)/'
repetitions=15
min_time=0.1
# The run is silent until the repetitions end, which are interleaved: say first how long it
# takes at least, then pass on Google Benchmark's own lines, one per benchmark as its
# repetitions are done.
count=$("$bench" --benchmark_filter="$filter" --benchmark_list_tests | wc -l)
echo "run_benchmarks.sh: $count benchmarks, $repetitions interleaved repetitions of at least" \
    "$min_time s each: at least $(awk -v n="$count" -v r=$repetitions -v t=$min_time \
    'BEGIN { printf "%.0f", n * r * t }') s" >&2
$pin "$bench" --benchmark_filter="$filter" \
        --benchmark_repetitions=$repetitions --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=$min_time --benchmark_report_aggregates_only=true \
        --benchmark_out="$report" --benchmark_out_format=json >&2
python3 "$(dirname "$0")/summarize.py" "$report"
