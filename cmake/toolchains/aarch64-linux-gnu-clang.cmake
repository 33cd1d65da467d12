# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux with clang, the Android platform's compiler, against
# Debian's cross sysroot; target programs run under qemu-aarch64. The linker, lld, comes with
# the platform flags (ZORCAM_PLATFORM_FLAGS, cmake/ZorcamPlatformFlags.cmake).

include("${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu-common.cmake")

find_program(ZORCAM_CLANG clang)
find_program(ZORCAM_CLANGXX clang++)
if(NOT ZORCAM_CLANG OR NOT ZORCAM_CLANGXX)
    zorcam_toolchain_stop("clang not found. On Debian: apt-get install clang lld")
endif()
set(CMAKE_C_COMPILER ${ZORCAM_CLANG})
set(CMAKE_CXX_COMPILER ${ZORCAM_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${ZORCAM_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZORCAM_TARGET_TRIPLE})
