#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs tools/check-callers over fixture callers and checks its findings and exit status.
#
#   check_callers_test.sh PYTHON TOOL LIBRARY ALL MISSING VERSIONED WORK_DIR [FOREIGN_CC]
#
# ALL calls the five operations; MISSING imports one the library lacks; VERSIONED requires a
# symbol version of the library's SONAME; FOREIGN_CC, if given, compiles a caller for another
# machine.
set -u

python=$1 tool=$2 library=$3 all=$4 missing=$5 versioned=$6 work=$7 foreign_cc=${8:-}
here=$(dirname "$0")
failures=0

# check NAME STATUS MUST_MATCH MUST_NOT_MATCH ARGS...: the output must match the first extended
# regular expression and not the second (either may be empty).
check() {
    name=$1 status=$2 must=$3 must_not=$4
    shift 4
    output=$("$python" "$tool" "$@" 2>&1)
    actual=$?
    problem=
    [ "$actual" -eq "$status" ] || problem="exit status $actual, want $status"
    if [ -n "$must" ] && ! echo "$output" | grep -Eq -- "$must"; then
        problem="$problem; no line matches '$must'"
    fi
    if [ -n "$must_not" ] && echo "$output" | grep -Eq -- "$must_not"; then
        problem="$problem; a line matches '$must_not'"
    fi
    if [ -n "$problem" ]; then
        echo "FAIL: $name: $problem"
        echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

rm -rf "$work"
mkdir -p "$work/image/lib64" "$work/image/bin"
cp "$all" "$work/image/bin/"
cp "$missing" "$work/image/lib64/"
echo "not an ELF file" > "$work/image/bin/script.sh"
# An ELF file that does not need the library is no caller.
cp "$library" "$work/image/lib64/unrelated.so.copy"

check "a caller of all five operations is satisfied" 0 "1 caller\(s\).*0 not satisfied" "" \
    "$library" "$all"
check "a missing operation is reported, the satisfied caller is not" 1 \
    "$(basename "$missing"): global undefined symbol _ZN5ZIZuz16CustomLogManager17onLogDetailsFatalEPKcS2_S2_ is not exported" \
    "$(basename "$all"):" "$library" "$work/image"
check "a required symbol version is reported" 1 \
    "$(basename "$versioned"): _ZN5ZIZuz.*onLogDetailsWarning.* requires version ZORCAM_1.0 of libzorcam_custom.logmanager.so" \
    "" "$library" "$versioned"
check "no arguments is a usage error" 2 "usage:" ""
check "a library that cannot be read is a usage error" 2 "cannot read" "" \
    "$work/no-such-library.so" "$all"
check "a library that is not ELF is a usage error" 2 "cannot read" "" \
    "$work/image/bin/script.sh" "$all"
check "a path that does not exist is a usage error" 2 "no such file" "" \
    "$library" "$work/no-such-dir"

if [ -n "$foreign_cc" ]; then
    foreign="$work/foreign"
    mkdir -p "$foreign"
    if "$foreign_cc" -shared -fPIC -nostdlib -Wl,-soname,libzorcam_custom.logmanager.so \
            -o "$foreign/libforeign.so" "$here/foreign_library.c" &&
        "$foreign_cc" -shared -fPIC -nostdlib -o "$foreign/foreign_caller.so" \
            "$here/foreign_caller.c" "$foreign/libforeign.so"; then
        check "a caller for another machine is reported" 1 \
            "foreign_caller.so: machine [^,]+, but libzorcam_custom.logmanager.so is " "" \
            "$library" "$foreign/foreign_caller.so"
    else
        echo "FAIL: $foreign_cc could not build the foreign caller"
        failures=$((failures + 1))
    fi
else
    echo "skipped: no compiler for another machine, so no foreign caller"
fi

[ $failures -eq 0 ]
