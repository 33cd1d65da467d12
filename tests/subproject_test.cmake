# SPDX-License-Identifier: Apache-2.0
# Run after a parent project (tests/subproject) that adds this project with add_subdirectory
# was configured and built in PARENT_BUILD_DIR: its program must log its line through the
# library, and the project must leave the parent's cache alone: no build type of its own
# choosing, and no cache entry of its own without the ZORCAM_ prefix. EMULATOR, if set, runs
# the program.

execute_process(COMMAND ${EMULATOR} "${PARENT_BUILD_DIR}/parent_component"
        RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err MATCHES "\\[parent\\] subproject works\n")
    message(FATAL_ERROR "the parent's program: exit status ${status}, stderr:\n${err}")
endif()

file(STRINGS "${PARENT_BUILD_DIR}/CMakeCache.txt" entries REGEX "^[A-Za-z_][^:]*:[A-Z]+=")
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
message(STATUS "the parent built and logged; its cache holds no build type and only ZORCAM_ "
        "entries of ours")
