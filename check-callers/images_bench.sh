#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Times zorcam_callers.image_files reading a vendor image against `debugfs -R "rdump / DIR"` of
# the same image, interleaved, and prints the median of each and their ratio; and the reading with
# one debugfs process at a time, as on a one-core machine.
#
#   check-callers/images_bench.sh [FILES] [RUNS] [ELF]
#
# Then the whole check: check-callers over the image against rdump followed by check-callers
# over the unpacked tree. Last, for ext4, sparse ext4, EROFS and sparse EROFS, the temporary
# disk a read takes beside the image's size.
#
# The image is ext4 (mke2fs -d) of FILES files (default 5000), copies of one small shared
# library (ELF, default the host's libdl.so.2) under varied names, 100 a folder in folders of
# lib64/, lib64/hw/, bin/ and lib/*/nested/, each with a link. RUNS defaults to 5. The goal:
# within 1.5x of rdump. The time to remove the root afterwards is printed apart: rdump's
# folder is not removed either.
set -eu

files=${1:-5000}
runs=${2:-5}
elf=${3:-}
if [ -z "$elf" ]; then
    for candidate in /usr/lib/x86_64-linux-gnu/libdl.so.2 /lib/x86_64-linux-gnu/libdl.so.2 \
            /usr/lib/aarch64-linux-gnu/libdl.so.2 /bin/true; do
        if [ -f "$candidate" ]; then elf=$candidate; break; fi
    done
fi
[ -f "$elf" ] || { echo "$0: no ELF file to copy; name one as ELF" >&2; exit 2; }
export PATH="$PATH:/usr/sbin:/sbin" PYTHONDONTWRITEBYTECODE=1
for tool in debugfs mke2fs; do
    command -v "$tool" >/dev/null || { echo "$0: needs $tool (Debian package e2fsprogs)" >&2
                                       exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
count=0 folder=0
while [ "$count" -lt "$files" ]; do
    case $((folder % 4)) in
        0) target=$tree/lib64/part$folder ;;
        1) target=$tree/lib64/hw/part$folder ;;
        2) target=$tree/bin/part$folder ;;
        *) target=$tree/lib/part$folder/nested ;;
    esac
    mkdir -p "$target"
    ln -s "/vendor/lib64/lib$folder.so" "$target/link.so"
    n=0
    while [ "$n" -lt 100 ] && [ "$count" -lt "$files" ]; do
        cp "$elf" "$target/lib_${folder}_$n.so"
        n=$((n + 1)) count=$((count + 1))
    done
    folder=$((folder + 1))
done
kib=$(du -sk "$tree" | cut -f1)
: >"$work/vendor.img"  # else mke2fs says it creates it
mke2fs -q -t ext4 -L vendor -d "$tree" "$work/vendor.img" "$((kib * 2 + 16384))k"
rm -rf "$tree"

# One reading: prints its seconds and those of removing the root. $1: debugfs processes.
time_images() {
    PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" TMPDIR="$work" "$python" -c '
import sys, time
from zorcam_callers import image_files
if sys.argv[2] != "default":
    image_files.common.PROCESSES = int(sys.argv[2])
start = time.monotonic()
root = image_files.UnpackedImages([sys.argv[1]])
read = time.monotonic()
root.close()
print("%.3f %.3f" % (read - start, time.monotonic() - read))' "$work/vendor.img" "$1"
}
time_rdump() {
    rm -rf "$work/rdump" && mkdir "$work/rdump"
    "$python" -c '
import subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
print("%.3f" % (time.monotonic() - start))' debugfs -R "rdump / $work/rdump" "$work/vendor.img"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/images.times"
: >"$work/serial.times"
: >"$work/rdump.times"
run=0
while [ "$run" -lt "$runs" ]; do
    time_rdump >>"$work/rdump.times"
    time_images default >>"$work/images.times"
    time_images 1 >>"$work/serial.times"
    run=$((run + 1))
done
images=$(cut -d" " -f1 <"$work/images.times" | median)
removal=$(cut -d" " -f2 <"$work/images.times" | median)
serial=$(cut -d" " -f1 <"$work/serial.times" | median)
rdump=$(median <"$work/rdump.times")
megabytes=$("$python" -c 'import os, sys; print(os.path.getsize(sys.argv[1]) >> 20)' \
    "$work/vendor.img")
echo "image: $files ELF files of $(wc -c <"$elf") bytes in $folder folders, $megabytes MiB"
echo "debugfs rdump:             ${rdump}s (median of $runs)"
echo "UnpackedImages:            ${images}s, and ${removal}s to remove its folder"
echo "UnpackedImages, 1 debugfs: ${serial}s"
awk -v a="$images" -v s="$serial" -v b="$rdump" 'BEGIN {
    printf "ratio to rdump:            %.2fx, one debugfs %.2fx (goal: 1.5x at most)\n",
           a / b, s / b }'

# The whole check: check-callers reading the image, against rdump of it followed by
# check-callers over the unpacked tree (laid out as an image root, vendor/ under it).
library=$work/library/$(basename "$elf")
mkdir -p "$work/library" && cp "$elf" "$library"
time_check() {  # seconds of check-callers LIBRARY PATH...
    "$python" -c '
import subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.3f" % (time.monotonic() - start))' "$python" "$here/check-callers" "$library" "$@"
}
: >"$work/check.times"
: >"$work/unpacked.times"
run=0
while [ "$run" -lt "$runs" ]; do
    TMPDIR="$work" time_check "$work/vendor.img" >>"$work/check.times"
    extract=$(time_rdump)
    rm -rf "$work/unpacked" && mkdir -p "$work/unpacked" && mv "$work/rdump" "$work/unpacked/vendor"
    walk=$(time_check "$work/unpacked")
    awk -v a="$extract" -v b="$walk" 'BEGIN { printf "%.3f\n", a + b }' >>"$work/unpacked.times"
    rm -rf "$work/unpacked"
    run=$((run + 1))
done
check=$(median <"$work/check.times")
unpacked=$(median <"$work/unpacked.times")
echo "check-callers on the image:          ${check}s"
echo "rdump, then check-callers on the tree: ${unpacked}s"
awk -v a="$check" -v b="$unpacked" 'BEGIN {
    printf "ratio:                                %.2fx (goal: 1.5x at most)\n", a / b }'

# Temporary disk: an image of 200 ELF files and 64 MiB of data files in 64 files, in each
# format; the most a read takes in TMPDIR (looked at every 10 ms), beside the image's size.
mkdir -p "$work/disk"
PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" TMPDIR="$work/disk" "$python" - "$work" "$elf" <<'PY'
import os, random, shutil, subprocess, sys
from zorcam_callers import image_files
from images_test import peak_disk  # the test's watcher of a folder's disk
(work, elf) = sys.argv[1:]
tree = os.path.join(work, "mixed")
with open(elf, "rb") as f:
    library = f.read()
for i in range(200):
    os.makedirs(os.path.join(tree, "lib64"), exist_ok=True)
    with open(os.path.join(tree, "lib64", "lib%d.so" % i), "wb") as f:
        f.write(library)
generator = random.Random(1)
for i in range(64):  # half random, half zeros: what a compressed image keeps of it varies
    os.makedirs(os.path.join(tree, "data"), exist_ok=True)
    with open(os.path.join(tree, "data", "blob%d" % i), "wb") as f:
        f.write(generator.randbytes(1 << 19) + bytes(1 << 19))
elf_bytes = 200 * len(library)

def quiet(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def ext4(image):
    open(image, "wb").close()
    quiet("mke2fs", "-q", "-t", "ext4", "-L", "vendor", "-d", tree, image, "160M")

def erofs(image):
    quiet("mkfs.erofs", "--quiet", "-zlz4hc", image, tree)

def sparse(make):
    def write(image):
        make(image + ".raw")
        quiet("img2simg", image + ".raw", image)
        os.unlink(image + ".raw")
    return write

print("temporary disk, for 200 ELF files (%.1f MiB) and 64 MiB of data files:"
      % (elf_bytes / 2**20))
for (name, write) in (("ext4", ext4), ("sparse ext4", sparse(ext4)), ("erofs lz4hc", erofs),
                      ("sparse erofs", sparse(erofs))):
    image = os.path.join(work, "vendor.img")
    write(image)
    (_, taken) = peak_disk(os.environ["TMPDIR"], lambda: image_files.UnpackedImages([image]).close())
    print("  %-13s image %6.1f MiB, took %6.1f MiB" % (name, os.path.getsize(image) / 2**20,
                                                       taken / 2**20))
    os.unlink(image)
shutil.rmtree(tree)
PY
