#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Times check-callers over a folder of ELF files against `readelf -d` over the same regular
# files, interleaved, and prints the median of each, their ratio, and the tool's exit status
# and peak memory (from /usr/bin/time -v, where it is installed).
#
#   check-callers/check_callers_bench.sh LIBRARY [FOLDER] [RUNS]
#   check-callers/check_callers_bench.sh --tree FILES LIBRARY CALLER [RUNS]
#   check-callers/check_callers_bench.sh --update CHANGED FILES LIBRARY CALLER [RUNS]
#
# FOLDER defaults to /usr/lib/x86_64-linux-gnu, RUNS to 5. With --tree, the folder is an
# image root made for the run, FILES regular files in all: system/lib64 holds the small
# libraries of /usr/lib/x86_64-linux-gnu and the C library, vendor/lib64 a copy of LIBRARY
# and of the sink's library beside it, and vendor/ the rest, copies of those libraries and,
# one file in twenty, of CALLER, each a caller of the library. The goal: within 3x of
# readelf -d. Progress goes to standard error: every 1000 files of the tree, and each run.
#
# With --update, the same tree, and a new build NEW of CHANGED of its libraries (LIBRARY
# and CHANGED - 1 others, each with one byte of its code changed, so that each is a
# replacement): `check-callers --update NEW IMAGE` is timed against `check-callers LIBRARY
# IMAGE` with the changed LIBRARY, interleaved. The goal: within 2x of the single run.
set -eu

usage() {
    echo "usage: $0 LIBRARY [FOLDER] [RUNS] | --tree FILES LIBRARY CALLER [RUNS]" \
        "| --update CHANGED FILES LIBRARY CALLER [RUNS]" >&2
    exit 2
}
tree_files="" changed=""
if [ "${1:-}" = "--update" ]; then
    [ $# -ge 5 ] || usage
    changed=$2
    shift 2
    set -- --tree "$@"
fi
if [ "${1:-}" = "--tree" ]; then
    [ $# -ge 4 ] || usage
    tree_files=$2 library=$3 caller=$4 runs=${5:-5}
else
    [ $# -ge 1 ] || usage
    library=$1 folder=${2:-/usr/lib/x86_64-linux-gnu} runs=${3:-5}
fi
here=$(dirname "$0")
tool=$here/check-callers
# The system interpreter, as a platform engineer's checkout would run the tool.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$tree_files" ]; then
    folder=$work/image
    system=/usr/lib/x86_64-linux-gnu
    mkdir -p "$folder/system/lib64" "$folder/system/etc" "$folder/vendor/lib64"
    find "$system" -maxdepth 1 -type f -name 'lib*.so*' -size -200k \
        -exec cp -t "$folder/system/lib64/" {} +
    cp "$system/libc.so.6" "$system/libm.so.6" "$folder/system/lib64/"
    printf 'libc.so.6\nlibm.so.6\nlibdl.so.2\nliblog.so\n' >"$folder/system/etc/llndk.libraries.txt"
    cp "$library" "$(dirname "$library")/libzorcam.debugwrapper.so" "$folder/vendor/lib64/"
    # Folders of copies until the tree holds FILES regular files, with a progress line on
    # standard error every 1000.
    count=$(find "$folder" -type f | wc -l)
    echo "making the image root: $count of $tree_files files" >&2
    part=0
    while [ "$count" -lt "$tree_files" ]; do
        target=$folder/vendor/app/part$part
        mkdir -p "$target"
        for file in "$folder"/system/lib64/*; do
            [ "$count" -lt "$tree_files" ] || break
            if [ $((count % 20)) -eq 0 ]; then
                cp "$caller" "$target/caller$count"
            else
                cp "$file" "$target/"
            fi
            count=$((count + 1))
            [ $((count % 1000)) -ne 0 ] ||
                echo "making the image root: $count of $tree_files files" >&2
        done
        part=$((part + 1))
    done
fi

now() { date +%s%N; }

median() {  # nanoseconds... -> seconds
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1e9 }'
}

# Runs the shell functions FIRST and SECOND one after the other, RUNS times: their medians in
# first_s and second_s, the last exit status of each in first_status and second_status.
interleaved() {  # WHAT FIRST SECOND
    first_times="" second_times=""
    i=0
    while [ $i -lt "$runs" ]; do
        echo "run $((i + 1)) of $runs: $1" >&2
        start=$(now)
        first_status=0
        "$2" || first_status=$?
        middle=$(now)
        second_status=0
        "$3" || second_status=$?
        end=$(now)
        first_times="$first_times $((middle - start))"
        second_times="$second_times $((end - middle))"
        i=$((i + 1))
    done
    first_s=$(median $first_times)
    second_s=$(median $second_times)
}

if [ -n "$changed" ]; then
    # NEW: LIBRARY and CHANGED - 1 libraries of the tree, each with the last byte of its
    # first executable segment flipped: code the loader maps, no table the tool reads.
    new=$work/new
    PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" "$python" - "$folder" "$new" "$changed" <<'PY'
import os, shutil, sys
import zorcam_elf as elf
(image, new, count) = (sys.argv[1], sys.argv[2], int(sys.argv[3]))
library = os.path.join("vendor", "lib64", "libzorcam_custom.logmanager.so")
chosen = [library]
for (folder, _, names) in sorted(os.walk(os.path.join(image, "vendor", "app"))):
    for name in sorted(names):
        if len(chosen) < count and name.startswith("lib"):
            chosen.append(os.path.relpath(os.path.join(folder, name), image))
if len(chosen) < count:
    sys.exit("the tree holds only %d libraries to change" % len(chosen))
for relative in chosen:
    target = os.path.join(new, relative)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy(os.path.join(image, relative), target)
    with elf.ElfFile(target) as f:
        code = next(s for s in f.segments if s.type == elf.PT_LOAD and s.flags & 1 and s.filesz)
    with open(target, "r+b") as f:
        f.seek(code.offset + code.filesz - 1)
        byte = f.read(1)[0]
        f.seek(code.offset + code.filesz - 1)
        f.write(bytes([byte ^ 0xFF]))
PY
    single_run() {
        "$python" "$tool" "$new/vendor/lib64/$(basename "$library")" "$folder" \
            >"$work/single.out" 2>&1
    }
    update_run() { "$python" "$tool" --update "$new" "$folder" >"$work/update.out" 2>&1; }
    interleaved "one library, then the update of $changed" single_run update_run
    single_s=$first_s status=$first_status update_s=$second_s update_status=$second_status
    files=$(find "$folder" -type f | wc -l)
    echo "tree: an image root made for the run and removed ($files regular files), $runs runs, medians"
    echo "one library:         ${single_s} s (exit status $status, last line: $(tail -n 1 "$work/single.out"))"
    echo "update of $changed: ${update_s} s (exit status $update_status, first line: $(head -n 1 "$work/update.out" | sed "s|$work/||g"))"
    echo "ratio:               $(awk -v a="$update_s" -v b="$single_s" 'BEGIN { printf "%.2f", a / b }')"
    exit 0
fi

tool_run() { "$python" "$tool" "$library" "$folder" >"$work/tool.out" 2>&1; }
readelf_run() { find "$folder" -type f -print0 | xargs -0 readelf -d >/dev/null 2>&1 || true; }
interleaved "check-callers, then readelf -d" tool_run readelf_run
tool_s=$first_s status=$first_status readelf_s=$second_s
files=$(find "$folder" -type f | wc -l)

memory="not measured (no /usr/bin/time)"
if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$python" "$tool" "$library" "$folder" >/dev/null 2>"$work/time.out" || true
    memory="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.out") KB"
fi

# A tree made for the run is gone by the time this is read: it is described, not named, and
# the tool's own line names it as IMAGE.
last=$(tail -n 1 "$work/tool.out")
if [ -n "$tree_files" ]; then
    where="IMAGE, an image root made for the run and removed"
    last=$(printf '%s\n' "$last" | sed "s|$folder|IMAGE|g")
else
    where=$folder
fi
echo "folder: $where ($files regular files), $runs runs, medians"
echo "check-callers: ${tool_s} s (exit status $status, last line: $last)"
echo "readelf -d:    ${readelf_s} s"
echo "ratio:         $(awk -v a="$tool_s" -v b="$readelf_s" 'BEGIN { printf "%.2f", a / b }')"
echo "check-callers peak memory: $memory"
