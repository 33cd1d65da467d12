# SPDX-License-Identifier: Apache-2.0
# The flags the Android platform build gives every device module, as its own flag tables
# (cc/config, the global and arm64 files) spell them. ZORCAM_PLATFORM_FLAGS builds every
# target of the project with them, tests included, so that a clang build on this machine is
# the library as the device build compiles and links it.
#
# The flags are data: the lists below. Each set is probed once, whole (the compile set per
# language, the link set); only when a set fails is each of its flags probed, to add the ones
# accepted and name the ones left out. Known gaps on Debian 12's clang 14 and lld 14, left
# out of the lists:
#   - -fdebug-prefix-map=/proc/self/cwd= maps the platform's working directory, which means
#     nothing here: ZorcamTargetOptions maps the source and build directories instead;
#   - RELR packing (-Wl,--pack-dyn-relocs=relr) is left out: glibc on the host would need a
#     GLIBC_ABI_DT_RELR dependency that lld 14 does not add;
#   - compressed debug sections are not added: lld 14 compresses with zlib only, not zstd.
# The platform's -Wl,--no-undefined is given to the project's shared libraries by
# zorcam_runtime_free_library (ZorcamTargetOptions), the one place every build gets it.
#
# ZORCAM_BRANCH_PROTECTION is ON when the code is compiled with -mbranch-protection=standard
# (this set, or an Android build, on 64-bit Arm) and OFF otherwise; the ABI test reads it.

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

option(ZORCAM_PLATFORM_FLAGS "Build with the Android platform's device flags (clang and lld)" OFF)

set(ZORCAM_BRANCH_PROTECTION OFF)

# Compiled into C and C++ alike.
set(ZORCAM_PLATFORM_COMPILE_FLAGS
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
        # Every stack variable starts zeroed.
        -ftrivial-auto-var-init=zero
        -DANDROID
        -DNDEBUG
        -Werror=format-security
        -Werror=return-type
        -Werror=date-time
        -Werror=int-conversion)
# C++ only.
set(ZORCAM_PLATFORM_CXX_FLAGS
        -fvisibility-inlines-hidden
        -fno-rtti)
# Every link; lld is the platform's linker, and the probes link with it too.
set(ZORCAM_PLATFORM_LINKER -fuse-ld=lld)
set(ZORCAM_PLATFORM_LINK_FLAGS
        -Wl,-z,noexecstack
        -Wl,-z,relro
        -Wl,-z,now
        -Wl,--build-id=md5
        -Wl,--fatal-warnings
        -Wl,--no-undefined-version
        -Wl,--icf=safe)
# Links for 64-bit Arm. 16 KB: the largest page size an arm64 device runs with.
set(ZORCAM_PLATFORM_AARCH64_LINK_FLAGS
        -Wl,-z,separate-code
        -Wl,-z,separate-loadable-segments
        -Wl,-z,max-page-size=16384)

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

# Whether the C or C++ (`language`) compiler, or the linker (`language` LINK), accepts all of
# ARGN at once. The result is cached under a name that hashes the flags, so a changed list
# is probed again.
function(zorcam_platform_accepts result language)
    string(MD5 digest "${language};${ARGN}")
    string(SUBSTRING "${digest}" 0 12 digest)
    set(variable ZORCAM_PLATFORM_${language}_ACCEPTS_${digest})
    if(language STREQUAL "C")
        check_c_compiler_flag("${ARGN}" ${variable})
    elseif(language STREQUAL "CXX")
        check_cxx_compiler_flag("${ARGN}" ${variable})
    else()
        check_linker_flag(CXX "${ZORCAM_PLATFORM_LINKER};${ARGN}" ${variable})
    endif()
    set(${result} ${${variable}} PARENT_SCOPE)
endfunction()

# The flags of `set_flags` that `language` accepts: all of them when the set passes as one,
# else each one that passes beside those accepted before it; the others are appended to
# ZORCAM_PLATFORM_FLAGS_LEFT_OUT.
function(zorcam_platform_accepted result language set_flags)
    zorcam_platform_accepts(whole ${language} ${set_flags})
    if(whole)
        set(${result} "${set_flags}" PARENT_SCOPE)
        return()
    endif()
    if(language STREQUAL "LINK")
        # A link set that fails whole may be no lld at all.
        check_linker_flag(CXX "${ZORCAM_PLATFORM_LINKER}" ZORCAM_LINKER_IS_LLD)
        if(NOT ZORCAM_LINKER_IS_LLD)
            message(FATAL_ERROR "ZORCAM_PLATFORM_FLAGS links with lld, which was not found. On "
                    "Debian: apt-get install lld")
        endif()
    endif()
    set(accepted "")
    foreach(flag IN LISTS set_flags)
        zorcam_platform_accepts(passes ${language} ${accepted} ${flag})
        if(passes)
            list(APPEND accepted "${flag}")
        else()
            list(APPEND ZORCAM_PLATFORM_FLAGS_LEFT_OUT "${flag} (${language})")
        endif()
    endforeach()
    set(${result} "${accepted}" PARENT_SCOPE)
    set(ZORCAM_PLATFORM_FLAGS_LEFT_OUT "${ZORCAM_PLATFORM_FLAGS_LEFT_OUT}" PARENT_SCOPE)
endfunction()

if(NOT ZORCAM_PLATFORM_FLAGS)
    return()
endif()

if(NOT CMAKE_C_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORCAM_PLATFORM_FLAGS is the platform's clang and lld set: configure "
            "with CMAKE_C_COMPILER=clang and CMAKE_CXX_COMPILER=clang++ (the clang presets).")
endif()

# Clang before 15 takes the zeroing only with its opt-in, given just before it.
set(compile_flags ${ZORCAM_PLATFORM_COMPILE_FLAGS})
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    list(FIND compile_flags -ftrivial-auto-var-init=zero at)
    list(INSERT compile_flags ${at}
            -enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang)
endif()
set(link_flags ${ZORCAM_PLATFORM_LINK_FLAGS})
if(ZORCAM_TARGET_ARCH STREQUAL "aarch64")
    list(APPEND link_flags ${ZORCAM_PLATFORM_AARCH64_LINK_FLAGS})
endif()

set(ZORCAM_PLATFORM_FLAGS_LEFT_OUT "")
zorcam_platform_accepted(c_flags C "${compile_flags}")
zorcam_platform_accepted(cxx_flags CXX "${compile_flags};${ZORCAM_PLATFORM_CXX_FLAGS}")
zorcam_platform_accepted(accepted_link_flags LINK "${link_flags}")
# The export map's check (zorcam_version_script) needs no probe of its own when the set has it.
if("-Wl,--no-undefined-version" IN_LIST accepted_link_flags)
    set(ZORCAM_LINKER_HAS_NO_UNDEFINED_VERSION TRUE CACHE INTERNAL "")
endif()

add_compile_options("$<$<COMPILE_LANGUAGE:C>:${c_flags}>" "$<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}>")
add_link_options(${ZORCAM_PLATFORM_LINKER} ${accepted_link_flags})

if(ZORCAM_TARGET_ARCH STREQUAL "aarch64")
    zorcam_branch_protection()
endif()

if(ZORCAM_PLATFORM_FLAGS_LEFT_OUT)
    list(JOIN ZORCAM_PLATFORM_FLAGS_LEFT_OUT ", " left_out)
    message(STATUS "Platform flags not accepted here, left out: ${left_out}")
endif()
