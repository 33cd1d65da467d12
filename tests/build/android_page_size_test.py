#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The Android path links the library for 16 KB pages: configures the project as an Android
build does (ANDROID set, as the NDK's toolchain file sets it) in a folder of its own, builds
the library, and checks that every LOAD segment is aligned to at least 16 KB.

    android_page_size_test.py CMAKE SOURCE WORK [OPTION...]

CMAKE is the cmake to run; WORK is removed first and afterwards. The OPTIONs are the build's toolchain or
compilers and generator. The link is given -Wl,-z,max-page-size=4096 ahead of the project's
own flags, as an NDK up to r27 aligns by default, so the alignment seen is the project's.
"""

import os
import shutil
import subprocess
import sys

import zorcam_elf as elf  # the link beside this script, to elfreader/zorcam_elf

PAGE = 16384
LIBRARY = "lib/libzorcam_custom.logmanager.so"


def main(argv):
    (cmake, source, work, cmake_options) = (argv[1], argv[2], argv[3], argv[4:])
    shutil.rmtree(work, ignore_errors=True)
    try:
        for command in ([cmake, "-S", source, "-B", work, "-DANDROID=ON",
                         "-DZORCAM_BUILD_TESTS=OFF", "-DZORCAM_BUILD_EXAMPLES=OFF",
                         "-DZORCAM_PLATFORM_FLAGS=OFF", "-DZORCAM_DEBUGSINK_BACKEND=stderr",
                         "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,-z,max-page-size=4096"] + cmake_options,
                        [cmake, "--build", work, "--target", "zorcam_custom_logmanager"]):
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                print(result.stdout.decode("utf-8", "replace"))
                print("FAIL: %s: exit status %d" % (" ".join(command), result.returncode))
                return 1
        with elf.ElfFile(os.path.join(work, LIBRARY)) as library:
            aligns = [s.align for s in library.segments if s.type == elf.PT_LOAD]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    short = [a for a in aligns if a < PAGE]
    if not aligns or short:
        print("FAIL: the Android build's LOAD segments are aligned to %s, want %d or more" % (
                ", ".join("0x%x" % a for a in aligns) or "nothing", PAGE))
        return 1
    print("the Android build's %d LOAD segments are aligned to 16 KB or more" % len(aligns))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
