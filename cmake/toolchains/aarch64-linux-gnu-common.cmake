# SPDX-License-Identifier: Apache-2.0
# What the 64-bit Arm Linux cross builds share, whichever compiler they use: the target, Debian's
# cross sysroot (/usr/aarch64-linux-gnu, from g++-aarch64-linux-gnu, which also provides the C++
# library the tests link), and qemu-aarch64 (Debian's qemu-user) to run every target program,
# tests included, so nothing relies on binfmt.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZORCAM_TARGET_TRIPLE aarch64-linux-gnu)
set(ZORCAM_TARGET_SYSROOT /usr/${ZORCAM_TARGET_TRIPLE})
if(NOT EXISTS "${ZORCAM_TARGET_SYSROOT}/lib")
    message(FATAL_ERROR "No ${ZORCAM_TARGET_TRIPLE} sysroot in ${ZORCAM_TARGET_SYSROOT}. On "
            "Debian: apt-get install g++-${ZORCAM_TARGET_TRIPLE}")
endif()

find_program(ZORCAM_QEMU qemu-aarch64)
if(NOT ZORCAM_QEMU)
    message(FATAL_ERROR "qemu-aarch64 not found: it runs the arm64 tests. On Debian: "
            "apt-get install qemu-user")
endif()
# -cpu max: a core with pointer authentication, so that code built with branch protection
# runs its signing and checking instructions rather than the no-ops an older core sees.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORCAM_QEMU} -cpu max -L ${ZORCAM_TARGET_SYSROOT})

# Appended, so a caller may add trees of its own (an installed prefix, say) with -D.
list(APPEND CMAKE_FIND_ROOT_PATH ${ZORCAM_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
