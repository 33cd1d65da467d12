# SPDX-License-Identifier: Apache-2.0
# What the 64-bit Arm Linux cross builds share, whichever compiler they use: the target, Debian's
# cross sysroot (/usr/aarch64-linux-gnu, from g++-aarch64-linux-gnu, which also provides the C++
# library the tests link), and qemu-aarch64 (Debian's qemu-user) to run every target program,
# tests included, so nothing relies on binfmt.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# Stops the configure with the message given, the one thing to put right. A fatal error in a
# toolchain file does not end project() at once: it goes on to use the build program and the
# compilers that the file has not named yet, and reports each as a further error ("unable to
# find a build program corresponding to Ninja"). Naming them first leaves the message alone.
function(zorcam_toolchain_stop)
    if(CMAKE_GENERATOR MATCHES "Ninja")
        find_program(CMAKE_MAKE_PROGRAM NAMES ninja-build ninja)
    else()
        find_program(CMAKE_MAKE_PROGRAM NAMES gmake make)
    endif()
    set(CMAKE_C_COMPILER zorcam-toolchain-stopped PARENT_SCOPE)
    set(CMAKE_CXX_COMPILER zorcam-toolchain-stopped PARENT_SCOPE)
    string(CONCAT text ${ARGN})
    message(FATAL_ERROR "${text}")
endfunction()

set(ZORCAM_TARGET_TRIPLE aarch64-linux-gnu)
set(ZORCAM_TARGET_SYSROOT /usr/${ZORCAM_TARGET_TRIPLE})
if(NOT EXISTS "${ZORCAM_TARGET_SYSROOT}/lib")
    zorcam_toolchain_stop("No ${ZORCAM_TARGET_TRIPLE} sysroot in ${ZORCAM_TARGET_SYSROOT}. On "
            "Debian: apt-get install g++-${ZORCAM_TARGET_TRIPLE}")
endif()

find_program(ZORCAM_QEMU qemu-aarch64)
if(NOT ZORCAM_QEMU)
    zorcam_toolchain_stop("qemu-aarch64 not found: it runs the arm64 tests. On Debian: "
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
