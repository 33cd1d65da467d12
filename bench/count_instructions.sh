#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Instructions per call, counted by callgrind (repeatable on a noisy machine): the library
# call through the built .so, with a sink that only reads its arguments, against the same
# primitives inline with no sink.
#
#   bench/count_instructions.sh [BUILD_DIR]     (default build/bench; needs valgrind)
set -eu

build=${1:-build/bench}
driver=$build/bench/zorcam_instruction_count
calls=100000
[ -x "$driver" ] || { echo "no $driver: run cmake --workflow --preset bench first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind not found (Debian: apt-get install valgrind)" >&2; exit 1; }

per_call() {  # FUNCTION LABEL_LENGTH MESSAGE_LENGTH
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$1*" \
            "$driver" "$2" "$3" $calls 2>&1 |
        awk -v calls=$calls '/Collected :/ { printf "%.1f", $NF / calls }'
}

# Instructions per call, with bench/README.md's words: the library, the floor, and the
# library's instructions beyond the floor's.
printf '%-8s %-8s %10s %10s %16s\n' label message library floor "library - floor"
for shape in "16 64" "8 1020"; do
    set -- $shape
    library=$(per_call runLibraryCalls "$1" "$2")
    floor=$(per_call runFloorCalls "$1" "$2")
    printf '%-8s %-8s %10s %10s %16s\n' "$1" "$2" "$library" "$floor" \
            "$(echo "$library $floor" | awk '{ printf "%+.1f", $1 - $2 }')"
done
