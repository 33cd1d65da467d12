#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Shows that check_abi.sh can fail: it must reject FIXTURE, a library that breaks its rules
# (writable data, a constructor, a text relocation, an executable stack, an empty RUNPATH
# entry; 4 KB segments and lazy binding where the options ask for more), under the awk first
# on PATH and under every other awk installed here (their number and field handling differ).
#
#   check_abi_rejects.sh [--min-load-align BYTES] [--bind-now] READELF FIXTURE CONTRACT BASELINE
set -u

here=$(dirname "$0")
expected="status 1
FAIL: .data holds
FAIL: .init_array holds
has an empty entry
has text relocations
the stack is executable"
options=""
while [ $# -gt 4 ]; do
    case $1 in
        --min-load-align)
            options="$options $1 $2"
            expected="$expected
LOAD segment is aligned to"
            shift 2 ;;
        --bind-now)
            options="$options $1"
            expected="$expected
not bound now"
            shift ;;
        *) echo "check_abi_rejects.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
readelf=$1 fixture=$2 contract=$3 baseline=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

awks=$(command -v awk)
for candidate in gawk mawk original-awk busybox; do
    found=$(command -v "$candidate") && awks="$awks $found"
done

for awk_program in $awks; do
    bin="$work/$(basename "$awk_program")"
    mkdir -p "$bin"
    if [ "$(basename "$awk_program")" = busybox ]; then
        printf '#!/bin/sh\nexec %s awk "$@"\n' "$awk_program" > "$bin/awk"
        chmod +x "$bin/awk"
    else
        ln -sf "$awk_program" "$bin/awk"
    fi
    # $options holds no blanks within a value, so it splits as intended.
    output=$(PATH="$bin:$PATH" sh "$here/check_abi.sh" $options \
        "$readelf" "$fixture" "$contract" "$baseline")
    status=$?
    missing=0
    while read -r finding; do
        case "status $status
$output" in
            *"$finding"*) ;;
            *) echo "FAIL with $awk_program: no '$finding'"; missing=1 ;;
        esac
    done <<LIST
$expected
LIST
    if [ $missing -ne 0 ]; then
        echo "$output"
        failures=$((failures + 1))
    else
        echo "rejected under $awk_program"
    fi
done
[ $failures -eq 0 ]
