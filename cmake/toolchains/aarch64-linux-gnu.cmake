# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; programs built for
# the target, tests included, run under qemu-aarch64 (Debian's qemu-user).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZORCAM_TARGET_TRIPLE aarch64-linux-gnu)
set(ZORCAM_TARGET_SYSROOT /usr/${ZORCAM_TARGET_TRIPLE})

find_program(ZORCAM_CROSS_CXX ${ZORCAM_TARGET_TRIPLE}-g++)
find_program(ZORCAM_CROSS_CC ${ZORCAM_TARGET_TRIPLE}-gcc)
if(NOT ZORCAM_CROSS_CXX OR NOT ZORCAM_CROSS_CC)
    message(FATAL_ERROR "No ${ZORCAM_TARGET_TRIPLE} compiler found. On Debian: "
            "apt-get install g++-${ZORCAM_TARGET_TRIPLE}")
endif()
set(CMAKE_C_COMPILER ${ZORCAM_CROSS_CC})
set(CMAKE_CXX_COMPILER ${ZORCAM_CROSS_CXX})

find_program(ZORCAM_QEMU qemu-aarch64)
if(NOT ZORCAM_QEMU)
    message(FATAL_ERROR "qemu-aarch64 not found: it runs the arm64 tests. On Debian: "
            "apt-get install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORCAM_QEMU} -L ${ZORCAM_TARGET_SYSROOT})

# Appended, so a caller may add trees of its own (an installed prefix, say) with -D.
list(APPEND CMAKE_FIND_ROOT_PATH ${ZORCAM_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
