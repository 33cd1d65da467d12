# SPDX-License-Identifier: Apache-2.0
# Fails when any function of the library's objects has a frame over LIMIT bytes, or one that
# grows at run time: a call adds only its line buffer and a small frame to the caller's stack.
#   OBJECTS  the library's object files, whose .su files the compiler wrote beside them

set(checked 0)
foreach(object ${OBJECTS})
    string(REGEX REPLACE "\\.o(bj)?$" ".su" usage_file "${object}")
    if(NOT EXISTS "${usage_file}")
        message(FATAL_ERROR "no stack usage file ${usage_file}: was it built with -fstack-usage?")
    endif()
    file(STRINGS "${usage_file}" rows)
    foreach(row ${rows})
        # "file:line:column:function<TAB>bytes<TAB>static|dynamic|dynamic,bounded"
        if(NOT row MATCHES "^(.*)\t([0-9]+)\t(.*)$")
            message(FATAL_ERROR "unreadable stack usage row: ${row}")
        endif()
        set(function "${CMAKE_MATCH_1}")
        set(bytes "${CMAKE_MATCH_2}")
        set(kind "${CMAKE_MATCH_3}")
        message(STATUS "${bytes} bytes, ${kind}: ${function}")
        if(NOT kind STREQUAL "static")
            message(FATAL_ERROR "${function}: its frame is ${kind}, not fixed")
        endif()
        if(bytes GREATER LIMIT)
            message(FATAL_ERROR "${function}: frame of ${bytes} bytes, over ${LIMIT}")
        endif()
        math(EXPR checked "${checked} + 1")
    endforeach()
endforeach()
if(checked EQUAL 0)
    message(FATAL_ERROR "no function found in the stack usage files")
endif()
