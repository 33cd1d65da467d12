# SPDX-License-Identifier: Apache-2.0
# Sanitizer and fuzzing builds, for every target of the project:
#   ZORCAM_SANITIZE  a -fsanitize= list, e.g. "address,undefined" or "thread"
#   ZORCAM_FUZZ      also instrument for libFuzzer (clang only); builds tests/fuzz/

set(ZORCAM_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize=")
option(ZORCAM_FUZZ "Instrument for libFuzzer and build the tests' fuzz target with it (clang)" OFF)

if(ZORCAM_SANITIZE)
    # No recovery: the first report fails the test that made it.
    add_compile_options(-fsanitize=${ZORCAM_SANITIZE} -fno-sanitize-recover=all
            -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${ZORCAM_SANITIZE})
endif()

if(ZORCAM_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ZORCAM_FUZZ needs clang's libFuzzer; configure with "
                "CMAKE_CXX_COMPILER=clang++ (or use the fuzz preset). The replay build of the "
                "fuzz target, logmanager_fuzz_replay, works with any compiler.")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
