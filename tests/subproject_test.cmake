# SPDX-License-Identifier: Apache-2.0
# Configures tests/subproject, a parent that adds this project with add_subdirectory, and
# checks what the project leaves in the parent's cache: no build type of its own choosing,
# and no cache entry of its own without the ZORCAM_ prefix.
#   SOURCE_DIR, PARENT_DIR, WORK_DIR, GENERATOR; TOOLCHAIN_FILE if cross.

file(REMOVE_RECURSE "${WORK_DIR}")
set(configure "${CMAKE_COMMAND}" -S "${PARENT_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
        "-DZORCAM_SOURCE_DIR=${SOURCE_DIR}")
if(TOOLCHAIN_FILE)
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()
execute_process(COMMAND ${configure} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the parent failed:\n${out}\n${err}")
endif()

file(STRINGS "${WORK_DIR}/CMakeCache.txt" entries REGEX "^[A-Za-z_][^:]*:[A-Z]+=")
set(problems "")
foreach(entry ${entries})
    string(REGEX MATCH "^([^:]+):([A-Z]+)=(.*)$" ignored "${entry}")
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    set(value "${CMAKE_MATCH_3}")
    if(name STREQUAL "CMAKE_BUILD_TYPE" AND NOT value STREQUAL "")
        string(APPEND problems "  CMAKE_BUILD_TYPE set to '${value}' in the parent's cache\n")
    endif()
    # CMake's own entries, the parent's, and the project's directory entries are fine.
    if(type MATCHES "^(INTERNAL|STATIC)$" OR name MATCHES "^(CMAKE_|zorcam_parent_|ZORCAM_)")
        continue()
    endif()
    string(APPEND problems "  cache entry without the ZORCAM_ prefix: ${entry}\n")
endforeach()
if(problems)
    message(FATAL_ERROR "as a subproject, the project left in the parent's cache:\n${problems}")
endif()
message(STATUS "the parent's cache holds no build type and only ZORCAM_ entries of ours")
