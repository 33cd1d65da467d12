#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks a built libzorcam_custom.logmanager.so against its checked-in binary contract.
#
#   check_abi.sh [--machine NAME] [--min-load-align BYTES] [--bind-now]
#                READELF LIBRARY CONTRACT BASELINE
#
# READELF reads the file (any readelf works for any target); CONTRACT is the .abi file;
# BASELINE an empty shared library from the same toolchain, whose writable data and
# constructor tables are the C runtime's alone. --machine: the ELF machine name readelf must
# report (for example "AArch64"); --min-load-align: the least alignment every LOAD segment
# must have (16384 where devices may use 16 KB pages); --bind-now: the library must be bound
# at load (BIND_NOW or FLAGS_1 NOW).
set -u

machine= min_load_align= bind_now=
while [ $# -gt 0 ]; do
    case $1 in
        --machine) machine=$2; shift 2 ;;
        --min-load-align) min_load_align=$2; shift 2 ;;
        --bind-now) bind_now=yes; shift ;;
        --) shift; break ;;
        -*) echo "check_abi.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -eq 4 ] || { echo "usage: check_abi.sh [options] READELF LIBRARY CONTRACT BASELINE" >&2; exit 2; }
readelf=$1 library=$2 contract=$3 baseline=$4
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rules() {
    sed -n "s/^$1 //p" "$contract"
}

# "NAME@VERSION (n)" and "NAME@@VERSION" both become NAME.
dynamic_symbols() {
    "$readelf" --dyn-syms -W "$1" | awk '$1 ~ /^[0-9]+:$/ && $8 != "" {
        name = $8; sub(/@.*/, "", name); print $5, ($7 == "UND" ? "import" : "export"), name
    }'
}

# In bytes, converted by the shell: awk implementations differ on hexadecimal text.
section_size() {
    hex=$("$readelf" -S -W "$1" | awk -v name="$2" '{
        sub(/^ *\[ *[0-9]+\] */, "")
        if ($1 == name) { print $5; exit }
    }')
    printf '%d\n' "0x${hex:-0}"
}

[ -r "$library" ] || { echo "FAIL: cannot read $library"; exit 1; }

symbols=$(dynamic_symbols "$library")
dynamic=$("$readelf" -d -W "$library")

# Exports: exactly the contract's list, nothing more and nothing less.
exports=" $(echo "$symbols" | awk '$2 == "export" && $1 != "LOCAL" { print $3 }' | tr '\n' ' ') "
expected_exports=" $(rules export | tr '\n' ' ') "
for name in $expected_exports; do
    case $exports in *" $name "*) ;; *) fail "missing export: $name" ;; esac
done
for name in $exports; do
    case $expected_exports in *" $name "*) ;; *) fail "unexpected export: $name" ;; esac
done

# SONAME and NEEDED.
soname=$(echo "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "$(rules soname)" ] || fail "SONAME is '$soname', want '$(rules soname)'"
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
first_needed=$(echo "$needed" | head -n 1)
[ "$first_needed" = "$(rules first-needed)" ] ||
    fail "first NEEDED is '$first_needed', want '$(rules first-needed)'"
for forbidden in $(rules forbidden-needed); do
    echo "$needed" | grep -q "^$forbidden" && fail "needs a C++ runtime: $forbidden"
done

# Imports: the required ones present; strong and weak ones only from their lists.
# A rule "a|b" is met by an import of either name.
for required in $(rules required-import); do
    found=
    for name in $(echo "$required" | tr '|' ' '); do
        echo "$symbols" | grep -q " import $name\$" && found=yes
    done
    [ -n "$found" ] || fail "imports none of: $required"
done
for binding in strong weak; do
    allowed=" $(rules $binding-import | tr '\n' ' ') "
    [ $binding = strong ] && bind=GLOBAL || bind=WEAK
    for name in $(echo "$symbols" | awk -v b=$bind '$2 == "import" && $1 == b { print $3 }'); do
        case $allowed in *" $name "*) ;; *) fail "unexpected $binding import: $name" ;; esac
    done
done

# No writable data and no constructors of its own: nothing beyond the C runtime's share.
for section in .data .bss .tdata .tbss .init_array .fini_array .preinit_array .ctors .dtors; do
    own=$(section_size "$library" $section)
    runtime=$(section_size "$baseline" $section)
    [ "$own" -le "$runtime" ] ||
        fail "$section holds $own bytes, the C runtime alone $runtime: the library added its own"
done

# An empty search-path entry makes the dynamic linker look in the current directory.
search_paths=$(echo "$dynamic" |
    sed -n -e 's/.*(RUNPATH).*\[\(.*\)\]/RUNPATH \1/p' -e 's/.*(RPATH).*\[\(.*\)\]/RPATH \1/p')
while read -r kind path; do
    case ":$path:" in *::*) [ -n "$kind" ] && fail "$kind '$path' has an empty entry" ;; esac
done <<EOF
$search_paths
EOF

# Segments and loading: no text relocations (they would make code pages writable), a
# non-executable stack (no GNU_STACK header means an executable one), and LOAD segments
# aligned for the largest page size the target may run with.
case $dynamic in *"(TEXTREL)"*) fail "has text relocations (TEXTREL)" ;; esac
segments=$("$readelf" -l -W "$library" | awk '
    $1 == "LOAD" || $1 == "GNU_STACK" {
        flags = ""
        for (i = 7; i < NF; i++) flags = flags $i
        print $1, flags, $NF
    }')
stack_flags=$(echo "$segments" | awk '$1 == "GNU_STACK" { print $2 }')
case $stack_flags in
    "") fail "no GNU_STACK program header: the stack would be executable" ;;
    *E*) fail "the stack is executable (GNU_STACK $stack_flags)" ;;
esac
if [ -n "$min_load_align" ]; then
    for align in $(echo "$segments" | awk '$1 == "LOAD" { print $3 }'); do
        [ "$(printf '%d' "$align")" -ge "$min_load_align" ] ||
            fail "a LOAD segment is aligned to $align, less than $min_load_align"
    done
fi
if [ -n "$bind_now" ]; then
    case $dynamic in
        *"(BIND_NOW)"* | *"(FLAGS)"*BIND_NOW* | *"(FLAGS_1)"*" NOW"*) ;;
        *) fail "not bound now: no BIND_NOW and no FLAGS_1 NOW" ;;
    esac
fi

if [ -n "$machine" ]; then
    actual_machine=$("$readelf" -h "$library" | sed -n 's/^ *Machine: *//p')
    [ "$actual_machine" = "$machine" ] || fail "machine is '$actual_machine', want '$machine'"
fi

if [ $failures -ne 0 ]; then
    echo "$library: $failures ABI rule(s) broken"
    exit 1
fi
echo "$library: ABI contract holds"
