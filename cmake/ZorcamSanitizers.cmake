# SPDX-License-Identifier: Apache-2.0
# Sanitizer and fuzzing builds, for every target of the project:
#   ZORCAM_SANITIZE  a -fsanitize= list, e.g. "address,undefined" or "thread"
#   ZORCAM_FUZZ      also instrument for libFuzzer (clang only); builds tests/fuzz/

include(CheckCXXSourceCompiles)

set(ZORCAM_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize=")
option(ZORCAM_FUZZ "Instrument for libFuzzer and build the tests' fuzz target with it (clang)" OFF)

if(ZORCAM_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORCAM_FUZZ needs clang's libFuzzer; configure with "
            "CMAKE_CXX_COMPILER=clang++ (or use the fuzz preset). The replay build of the "
            "fuzz target, logmanager_fuzz_replay, works with any compiler.")
endif()

# Every program links the sanitizers' runtimes, and the fuzz target libFuzzer. Clang ships them
# in a package of its own: a link that cannot find them fails here, naming the package, and not
# in the build. One probe for all of them.
if(ZORCAM_SANITIZE OR ZORCAM_FUZZ)
    set(runtimes ${ZORCAM_SANITIZE})
    if(ZORCAM_FUZZ)
        list(APPEND runtimes fuzzer)
        # libFuzzer brings its own main and calls the target's entry point.
        set(probe [=[
#include <stddef.h>
#include <stdint.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]=])
    else()
        set(probe "int main() { return 0; }")
    endif()
    list(JOIN runtimes "," runtimes)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=${runtimes})
    check_cxx_source_compiles("${probe}" ZORCAM_SANITIZER_RUNTIMES_LINK)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(NOT ZORCAM_SANITIZER_RUNTIMES_LINK)
        unset(ZORCAM_SANITIZER_RUNTIMES_LINK CACHE)  # probed again once they are installed
        if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
            set(remedy "On Debian: apt-get install libclang-rt-${major}-dev")
        else()
            set(remedy "They come with the compiler; check its installation")
        endif()
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} cannot link "
                "a program with -fsanitize=${runtimes}: its runtime libraries are missing. "
                "${remedy}.")
    endif()
endif()

if(ZORCAM_SANITIZE)
    # No recovery: the first report fails the test that made it.
    add_compile_options(-fsanitize=${ZORCAM_SANITIZE} -fno-sanitize-recover=all
            -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${ZORCAM_SANITIZE})
endif()

if(ZORCAM_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
