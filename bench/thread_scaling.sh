#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Throughput of the library call from N threads of one process against N independent
# processes of one thread each, for N = 1, 2, 4, ... up to the machine's cores. Contention
# inside the library would show as thread efficiency falling below process efficiency.
#
#   bench/thread_scaling.sh [BUILD_DIR]     (default build/bench; needs python3)
set -eu

build=${1:-build/bench}
bench=$build/bench/logmanager_bench
[ -x "$bench" ] || { echo "no $bench: run cmake --workflow --preset bench first" >&2; exit 1; }
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The median items_per_second of the repetitions in a JSON report.
rate() {
    python3 -c 'import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print([b for b in runs if b.get("aggregate_name") == "median"][0]["items_per_second"])' "$1"
}

run() {  # THREADS OUTPUT
    "$bench" --benchmark_filter="^BM_LibraryThreads/real_time/threads:$1\$" \
            --benchmark_min_time=1 --benchmark_repetitions=5 \
            --benchmark_enable_random_interleaving=true --benchmark_format=json >"$2" 2>/dev/null
}

counts=""
n=1
while [ $n -lt "$cores" ]; do counts="$counts $n"; n=$((n * 2)); done
counts="$counts $cores"

# Millions of calls a second as bench/README.md writes them: 9.50 M, 17.5 M, 138.9 M.
millions() {
    echo "$1" | awk '{ v = $1 / 1e6; printf (v < 10 ? "%.2f M" : "%.1f M"), v }'
}

# The table of bench/README.md, a row as each N is done.
echo "| N | threads, calls/s | efficiency | processes, calls/s | efficiency |"
echo "|---|---|---|---|---|"
for n in $counts; do
    run "$n" "$work/threads.json"
    threads=$(rate "$work/threads.json")
    i=0
    while [ $i -lt "$n" ]; do run 1 "$work/process.$i.json" & i=$((i + 1)); done
    wait
    processes=0
    i=0
    while [ $i -lt "$n" ]; do
        processes=$(echo "$processes $(rate "$work/process.$i.json")" | awk '{ print $1 + $2 }')
        i=$((i + 1))
    done
    # Efficiency: throughput against N times the same column's one-caller figure.
    if [ "$n" -eq 1 ]; then one_thread=$threads one_process=$processes; fi
    printf '| %d | %s | %.0f %% | %s | %.0f %% |\n' "$n" "$(millions "$threads")" \
            "$(echo "$threads $one_thread $n" | awk '{ print 100 * $1 / ($2 * $3) }')" \
            "$(millions "$processes")" \
            "$(echo "$processes $one_process $n" | awk '{ print 100 * $1 / ($2 * $3) }')"
done
