# SPDX-License-Identifier: Apache-2.0
# GoogleTest for the tests: the installed package where it matches the target, otherwise
# built from a source copy (Debian's googletest package puts one in /usr/src/googletest),
# which is how a cross build gets one for its target.

set(ZORCAM_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
        "GoogleTest sources to build when no installed GoogleTest fits the target")

if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest CONFIG QUIET)
endif()

if(NOT TARGET GTest::gtest_main)
    if(NOT EXISTS "${ZORCAM_GTEST_SOURCE_DIR}/CMakeLists.txt")
        message(FATAL_ERROR "GoogleTest was not found for this target. Install it (Debian: "
                "apt-get install libgtest-dev googletest), point GTest_DIR at its CMake package "
                "or ZORCAM_GTEST_SOURCE_DIR at its sources; or configure with "
                "-DZORCAM_BUILD_TESTS=OFF to build only the libraries.")
    endif()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory("${ZORCAM_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/googletest"
            EXCLUDE_FROM_ALL)
    # GoogleTest 1.11+ names its own aliases; older sources do not.
    if(NOT TARGET GTest::gtest_main)
        add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
endif()
