# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; target programs run
# under qemu-aarch64.

include("${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu-common.cmake")

find_program(ZORCAM_CROSS_CXX ${ZORCAM_TARGET_TRIPLE}-g++)
find_program(ZORCAM_CROSS_CC ${ZORCAM_TARGET_TRIPLE}-gcc)
if(NOT ZORCAM_CROSS_CXX OR NOT ZORCAM_CROSS_CC)
    zorcam_toolchain_stop("No ${ZORCAM_TARGET_TRIPLE} compiler found. On Debian: "
            "apt-get install g++-${ZORCAM_TARGET_TRIPLE}")
endif()
set(CMAKE_C_COMPILER ${ZORCAM_CROSS_CC})
set(CMAKE_CXX_COMPILER ${ZORCAM_CROSS_CXX})
