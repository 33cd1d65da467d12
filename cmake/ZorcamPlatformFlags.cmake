# SPDX-License-Identifier: Apache-2.0
# The flags the Android platform build gives every device module, as its own flag tables
# (cc/config, the global and arm64 files) spell them. ZORCAM_PLATFORM_FLAGS builds every
# target of the project with them, tests included, so that a clang build on this machine is
# the library as the device build compiles and links it.
#
# Each flag is probed and added only where the compiler or linker accepts it; a configure
# with the set on prints what was left out. Known gaps on Debian 12's clang 14 and lld 14:
#   - -ftrivial-auto-var-init=zero needs clang 14's opt-in
#     -enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang, added with it;
#   - -fdebug-prefix-map=/proc/self/cwd= maps the platform's working directory, which means
#     nothing here: ZorcamTargetOptions maps the source and build directories instead;
#   - RELR packing (-Wl,--pack-dyn-relocs=relr) is left out: glibc on the host would need a
#     GLIBC_ABI_DT_RELR dependency that lld 14 does not add;
#   - compressed debug sections are not added: lld 14 compresses with zlib only, not zstd.
#
# ZORCAM_BRANCH_PROTECTION is ON when the code is compiled with -mbranch-protection=standard
# (this set, or an Android build, on 64-bit Arm) and OFF otherwise; the ABI test reads it.

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

option(ZORCAM_PLATFORM_FLAGS "Build with the Android platform's device flags (clang and lld)" OFF)

set(ZORCAM_BRANCH_PROTECTION OFF)
set(ZORCAM_PLATFORM_FLAGS_LEFT_OUT "")

# Adds each flag for LANGUAGE (C, CXX or both) where that compiler accepts it.
function(zorcam_platform_compile_flags languages)
    foreach(flag IN LISTS ARGN)
        string(MAKE_C_IDENTIFIER "${flag}" id)
        foreach(language IN LISTS languages)
            if(language STREQUAL "C")
                check_c_compiler_flag("${flag}" ZORCAM_C_ACCEPTS${id})
            else()
                check_cxx_compiler_flag("${flag}" ZORCAM_CXX_ACCEPTS${id})
            endif()
            if(ZORCAM_${language}_ACCEPTS${id})
                add_compile_options("$<$<COMPILE_LANGUAGE:${language}>:${flag}>")
            else()
                list(APPEND ZORCAM_PLATFORM_FLAGS_LEFT_OUT "${flag} (${language})")
            endif()
        endforeach()
    endforeach()
    set(ZORCAM_PLATFORM_FLAGS_LEFT_OUT "${ZORCAM_PLATFORM_FLAGS_LEFT_OUT}" PARENT_SCOPE)
endfunction()

# Adds each flag to every link where the linker, with what is already chosen, accepts it.
function(zorcam_platform_link_flags)
    foreach(flag IN LISTS ARGN)
        string(MAKE_C_IDENTIFIER "${flag}" id)
        check_linker_flag(CXX "${ZORCAM_PLATFORM_LINKER};${flag}" ZORCAM_LINKER_ACCEPTS${id})
        if(ZORCAM_LINKER_ACCEPTS${id})
            add_link_options("${flag}")
        else()
            list(APPEND ZORCAM_PLATFORM_FLAGS_LEFT_OUT "${flag} (link)")
        endif()
    endforeach()
    set(ZORCAM_PLATFORM_FLAGS_LEFT_OUT "${ZORCAM_PLATFORM_FLAGS_LEFT_OUT}" PARENT_SCOPE)
endfunction()

# Pointer authentication and branch-target landing pads on 64-bit Arm. A core without them
# runs the instructions as no-ops, so the stack protector stays on beside them.
function(zorcam_branch_protection)
    if(NOT ZORCAM_TARGET_ARCH STREQUAL "aarch64")
        return()
    endif()
    check_c_compiler_flag(-mbranch-protection=standard ZORCAM_C_ACCEPTS_BRANCH_PROTECTION)
    check_cxx_compiler_flag(-mbranch-protection=standard ZORCAM_CXX_ACCEPTS_BRANCH_PROTECTION)
    if(ZORCAM_C_ACCEPTS_BRANCH_PROTECTION AND ZORCAM_CXX_ACCEPTS_BRANCH_PROTECTION)
        add_compile_options(-mbranch-protection=standard)
        set(ZORCAM_BRANCH_PROTECTION ON PARENT_SCOPE)
    else()
        message(WARNING "The compiler does not accept -mbranch-protection=standard: built "
                "without pointer authentication and branch-target landing pads")
    endif()
endfunction()

if(NOT ZORCAM_PLATFORM_FLAGS)
    return()
endif()

if(NOT CMAKE_C_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORCAM_PLATFORM_FLAGS is the platform's clang and lld set: configure "
            "with CMAKE_C_COMPILER=clang and CMAKE_CXX_COMPILER=clang++ (the clang presets).")
endif()

# The platform links with lld; the probes below link with it too.
set(ZORCAM_PLATFORM_LINKER -fuse-ld=lld)
check_linker_flag(CXX "${ZORCAM_PLATFORM_LINKER}" ZORCAM_LINKER_IS_LLD)
if(NOT ZORCAM_LINKER_IS_LLD)
    message(FATAL_ERROR "ZORCAM_PLATFORM_FLAGS links with lld, which was not found. On "
            "Debian: apt-get install lld")
endif()
add_link_options(${ZORCAM_PLATFORM_LINKER})

zorcam_platform_compile_flags("C;CXX"
        -O2
        -g
        -fno-exceptions
        -fno-strict-aliasing
        -ffunction-sections
        -fdata-sections
        -fno-short-enums
        -funwind-tables
        -fstack-protector-strong
        -D_FORTIFY_SOURCE=2
        -Wa,--noexecstack
        -faddrsig
        -fdebug-default-version=5
        -DANDROID
        -DNDEBUG
        -Werror=format-security
        -Werror=return-type
        -Werror=date-time
        -Werror=int-conversion)
zorcam_platform_compile_flags(CXX
        -fvisibility-inlines-hidden
        -fno-rtti)

# Every stack variable starts zeroed. Clang 14 takes the flag only with its opt-in.
set(auto_var_init_opt_in -enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang)
check_cxx_compiler_flag(-ftrivial-auto-var-init=zero ZORCAM_CXX_ACCEPTS_AUTO_VAR_INIT_ZERO)
if(ZORCAM_CXX_ACCEPTS_AUTO_VAR_INIT_ZERO)
    add_compile_options(-ftrivial-auto-var-init=zero)
else()
    set(CMAKE_REQUIRED_FLAGS ${auto_var_init_opt_in})
    check_c_compiler_flag(-ftrivial-auto-var-init=zero ZORCAM_C_ACCEPTS_AUTO_VAR_INIT_ZERO_OPT_IN)
    check_cxx_compiler_flag(-ftrivial-auto-var-init=zero
            ZORCAM_CXX_ACCEPTS_AUTO_VAR_INIT_ZERO_OPT_IN)
    unset(CMAKE_REQUIRED_FLAGS)
    if(ZORCAM_C_ACCEPTS_AUTO_VAR_INIT_ZERO_OPT_IN AND ZORCAM_CXX_ACCEPTS_AUTO_VAR_INIT_ZERO_OPT_IN)
        add_compile_options(-ftrivial-auto-var-init=zero ${auto_var_init_opt_in})
    else()
        list(APPEND ZORCAM_PLATFORM_FLAGS_LEFT_OUT "-ftrivial-auto-var-init=zero")
    endif()
endif()

zorcam_platform_link_flags(
        -Wl,-z,noexecstack
        -Wl,-z,relro
        -Wl,-z,now
        -Wl,--build-id=md5
        -Wl,--fatal-warnings
        -Wl,--no-undefined-version
        -Wl,--icf=safe
        -Wl,--no-undefined)

if(ZORCAM_TARGET_ARCH STREQUAL "aarch64")
    # 16 KB: the largest page size an arm64 device runs with.
    zorcam_platform_link_flags(
            -Wl,-z,separate-code
            -Wl,-z,separate-loadable-segments
            -Wl,-z,max-page-size=16384)
    zorcam_branch_protection()
endif()

if(ZORCAM_PLATFORM_FLAGS_LEFT_OUT)
    list(JOIN ZORCAM_PLATFORM_FLAGS_LEFT_OUT ", " left_out)
    message(STATUS "Platform flags not accepted here, left out: ${left_out}")
endif()
