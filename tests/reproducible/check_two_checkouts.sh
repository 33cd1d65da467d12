#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the library from two checkouts of the current commit at different paths, with each
# preset given (default: clang aarch64-clang), and fails unless each preset's two files are
# byte-identical. It prints each file's sha256. Only the library and what it links are built,
# in a temporary folder that is removed afterwards.
#
#   tests/reproducible/check_two_checkouts.sh [PRESET...]
#
# It builds the committed tree (HEAD): uncommitted changes are not in either checkout.
set -eu
cd "$(dirname "$0")/../.."

presets=${*:-clang aarch64-clang}
commit=$(git rev-parse HEAD)
repository=$(git rev-parse --path-format=absolute --git-common-dir)
library=lib/libzorcam_custom.logmanager.so

work=$(mktemp -d)
# On a signal too; the builds still running are waited for, so nothing is left behind.
trap 'wait; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
# Different depths and lengths, so a path left in a file changes its bytes.
first=$work/one/zorcam
second=$work/checkout-two/nested/zorcam
for checkout in "$first" "$second"; do
    git clone --quiet --local --no-checkout "$repository" "$checkout"
    git -C "$checkout" -c advice.detachedHead=false checkout --quiet "$commit"
done

# PRESET CHECKOUT: configure and build the library there; its output only on failure.
build() {
    log=$2/build-$1.log
    if ! (cd "$2" && cmake --preset "$1" && cmake --build --preset "$1" \
            --target zorcam_custom_logmanager) >"$log" 2>&1; then
        cat "$log" >&2
        echo "check_two_checkouts.sh: the $1 build in $2 failed" >&2
        return 1
    fi
}

# All builds at once: most of the time is spent configuring, one core each.
pids=
for preset in $presets; do
    for checkout in "$first" "$second"; do
        build "$preset" "$checkout" &
        pids="$pids $!"
    done
done
failures=0
for pid in $pids; do
    wait "$pid" || failures=$((failures + 1))
done
[ $failures -eq 0 ] || exit 1

for preset in $presets; do
    a=$first/build/$preset/$library
    b=$second/build/$preset/$library
    if cmp -s "$a" "$b"; then
        echo "$preset: identical, sha256 $(sha256sum "$a" | cut -d' ' -f1)"
    else
        echo "FAIL: $preset: the two checkouts built different files:"
        sha256sum "$a" "$b" | sed "s|$work/||"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ]
