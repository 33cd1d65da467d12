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

$pin "$bench" --benchmark_filter='^BM_(Library|Floor|FloorInlineClear|Peer[A-Za-z]*)/' \
        --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
        --benchmark_out="$report" --benchmark_out_format=json >/dev/null
python3 "$(dirname "$0")/summarize.py" "$report"
