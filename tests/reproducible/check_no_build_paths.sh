#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when FILE holds any of the absolute paths DIR... (the source and build directories):
# a built file that names them differs from one built from another checkout.
#
#   check_no_build_paths.sh FILE DIR...
set -u

[ $# -ge 2 ] || { echo "usage: check_no_build_paths.sh FILE DIR..." >&2; exit 2; }
file=$1
shift
[ -r "$file" ] || { echo "check_no_build_paths.sh: cannot read $file" >&2; exit 2; }

failures=0
for dir in "$@"; do
    count=$(grep -a -o -F -e "$dir" "$file" | wc -l)
    if [ "$count" -ne 0 ]; then
        echo "FAIL: $file holds $dir $count time(s)"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] || exit 1
echo "$file names none of: $*"
