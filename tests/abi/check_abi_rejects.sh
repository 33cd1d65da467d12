#!/bin/sh
# Shows that check_abi.sh can fail: it must reject FIXTURE, a library with writable data, a
# constructor and an empty RUNPATH entry, under the awk first on PATH and under every other
# awk installed here (their hexadecimal and field handling differ).
#
#   check_abi_rejects.sh READELF FIXTURE CONTRACT BASELINE
set -u

readelf=$1 fixture=$2 contract=$3 baseline=$4
here=$(dirname "$0")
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
    output=$(PATH="$bin:$PATH" sh "$here/check_abi.sh" "$readelf" "$fixture" "$contract" "$baseline")
    status=$?
    for finding in "status 1" "FAIL: .data holds" "FAIL: .init_array holds" "has an empty entry"; do
        case "status $status
$output" in
            *"$finding"*) ;;
            *) echo "FAIL with $awk_program: no '$finding' in:"; echo "$output"
               failures=$((failures + 1)) ;;
        esac
    done
    [ $failures -eq 0 ] && echo "rejected under $awk_program"
done
[ $failures -eq 0 ]
