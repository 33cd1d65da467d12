#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Times check-callers over a folder of ELF files against `readelf -d` over the same
# regular files, interleaved, and prints the median of each, their ratio, and the tool's exit
# status and peak memory (from /usr/bin/time -v, where it is installed).
#
#   check-callers/check_callers_bench.sh LIBRARY [FOLDER] [RUNS]
#
# FOLDER defaults to /usr/lib/x86_64-linux-gnu, RUNS to 5. The goal: within 3x of readelf -d.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 LIBRARY [FOLDER] [RUNS]" >&2; exit 2; }
library=$1 folder=${2:-/usr/lib/x86_64-linux-gnu} runs=${3:-5}
here=$(dirname "$0")
tool=$here/check-callers
# The system interpreter, as a platform engineer's checkout would run the tool.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }

tool_times="" readelf_times=""
i=0
while [ $i -lt "$runs" ]; do
    start=$(now)
    status=0
    "$python" "$tool" "$library" "$folder" >"$work/tool.out" 2>&1 || status=$?
    middle=$(now)
    find "$folder" -type f -print0 | xargs -0 readelf -d >/dev/null 2>&1 || true
    end=$(now)
    tool_times="$tool_times $((middle - start))"
    readelf_times="$readelf_times $((end - middle))"
    i=$((i + 1))
done

median() {  # nanoseconds... -> seconds
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1e9 }'
}
tool_s=$(median $tool_times)
readelf_s=$(median $readelf_times)
files=$(find "$folder" -type f | wc -l)

memory="not measured (no /usr/bin/time)"
if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$python" "$tool" "$library" "$folder" >/dev/null 2>"$work/time.out" || true
    memory="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.out") KB"
fi

echo "folder: $folder ($files regular files), $runs runs, medians"
echo "check-callers: ${tool_s} s (exit status $status, last line: $(tail -n 1 "$work/tool.out"))"
echo "readelf -d:    ${readelf_s} s"
echo "ratio:         $(awk -v a="$tool_s" -v b="$readelf_s" 'BEGIN { printf "%.2f", a / b }')"
echo "check-callers peak memory: $memory"
