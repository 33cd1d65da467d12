# SPDX-License-Identifier: Apache-2.0
# Options shared by the project's own targets.

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# The target's architecture under one name, whichever spelling the toolchain gives it:
# aarch64, x86_64, or the processor name as it stands for any other.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(ZORCAM_TARGET_ARCH aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(ZORCAM_TARGET_ARCH x86_64)
else()
    set(ZORCAM_TARGET_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()

# Flags that make a fixed-size memset a call to the C library's memset: g++ otherwise expands
# a 1024-byte clear inline (rep stos on x86-64), which measures several times slower.
# -fno-builtin-memset is enough for clang and most targets; g++ on x86 expands the fortified
# form regardless unless told its strategy, an option of x86 alone (probed only there).
set(ZORCAM_LIBC_MEMSET_FLAGS -fno-builtin-memset)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND ZORCAM_TARGET_ARCH MATCHES "^(x86_64|i[3-6]86)$")
    check_cxx_compiler_flag("-mmemset-strategy=libcall:-1:noalign" ZORCAM_HAS_MEMSET_STRATEGY)
    if(ZORCAM_HAS_MEMSET_STRATEGY)
        list(APPEND ZORCAM_LIBC_MEMSET_FLAGS "-mmemset-strategy=libcall:-1:noalign")
    endif()
endif()

# Warnings that fail the build on the project's own code, never on a consumer's.
function(zorcam_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Werror=format-security)
endfunction()

# A shared library that needs no C++ runtime: no exceptions, no RTTI, hidden by default, and
# linked so that a runtime library it does not use is not recorded as NEEDED.
function(zorcam_runtime_free_library target)
    zorcam_set_warnings(${target})
    target_compile_options(${target} PRIVATE
            $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    set_target_properties(${target} PROPERTIES
            CXX_VISIBILITY_PRESET hidden
            C_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
    # Every symbol resolved at link time, the sink included. Not under sanitizers: clang
    # keeps their runtimes in the executable.
    if(NOT ZORCAM_SANITIZE)
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()

# Fails the build when a function of `target` has a stack frame over `bytes`, by the
# compiler's own check: g++'s also fails a frame that may grow at run time. Not under
# sanitizers, which pad frames (g++'s AddressSanitizer adds about 180 bytes to the line's).
function(zorcam_stack_bound target bytes)
    if(ZORCAM_SANITIZE)
        return()
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Werror=stack-usage=${bytes})
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # Clang takes the bound and the error separately.
        target_compile_options(${target} PRIVATE
                -Wframe-larger-than=${bytes} -Werror=frame-larger-than)
    else()
        message(STATUS "No stack bound for ${target}: ${CMAKE_CXX_COMPILER_ID} has no known flag")
    endif()
endfunction()

# Exports exactly what `map_file` lists; a name in it that the code does not define fails
# the link instead of silently exporting nothing.
function(zorcam_version_script target map_file)
    check_linker_flag(CXX "-Wl,--no-undefined-version" ZORCAM_LINKER_HAS_NO_UNDEFINED_VERSION)
    if(NOT ZORCAM_LINKER_HAS_NO_UNDEFINED_VERSION)
        message(FATAL_ERROR "The linker does not accept -Wl,--no-undefined-version, which the "
                "export list of ${target} relies on; use GNU ld 2.26+, gold or lld.")
    endif()
    target_link_options(${target} PRIVATE
            "-Wl,--version-script=${map_file}" -Wl,--no-undefined-version)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map_file}")
    # For the ABI check, which reads the exports from the same file.
    set_property(TARGET ${target} PROPERTY ZORCAM_EXPORT_MAP "${map_file}")
endfunction()

# The build tree gathers the shared libraries it builds or links in one folder, so that each
# finds the others beside it through the same RUNPATH, $ORIGIN, that it has once installed.
set(ZORCAM_LIBRARY_OUTPUT_DIR "${PROJECT_BINARY_DIR}/lib")

# A shared library of the project, written to that folder and linked with its install RUNPATH
# from the start: nothing is rewritten at install time, where CMake would pad the build-tree
# RUNPATH with an empty entry (a search of the current directory).
function(zorcam_shipped_library target)
    set_target_properties(${target} PROPERTIES
            LIBRARY_OUTPUT_DIRECTORY "${ZORCAM_LIBRARY_OUTPUT_DIR}"
            BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# The Android platform's device flags, when ZORCAM_PLATFORM_FLAGS asks for them.
include(ZorcamPlatformFlags)

# Android 15+ devices may run with 16 KB pages and refuse a library whose segments are aligned
# to 4 KB, which older NDKs (r27 and before, clang 14) give by default. The flag ends the
# linker flags, so that it wins over a toolchain's or a user's whatever the generator's order
# (the Makefile generators put CMAKE_<TYPE>_LINKER_FLAGS after link options). On arm64 the
# code carries pointer authentication and landing pads, as the platform builds it.
if(ANDROID)
    foreach(type SHARED MODULE EXE)
        string(APPEND CMAKE_${type}_LINKER_FLAGS " -Wl,-z,max-page-size=16384")
    endforeach()
    if(NOT ZORCAM_BRANCH_PROTECTION)
        zorcam_branch_protection()
    endif()
endif()

# No path of the build machine in a built file: debug information and __FILE__ name the
# sources relative to the source and build directories, so two checkouts at different paths
# build the same bytes. Every build gets it, since any may carry debug information (a build
# type's -g, the sanitizers', the platform set's).
check_cxx_compiler_flag("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." ZORCAM_HAS_FILE_PREFIX_MAP)
if(ZORCAM_HAS_FILE_PREFIX_MAP)
    add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
            "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
