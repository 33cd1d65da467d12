# SPDX-License-Identifier: Apache-2.0
# The library's stack bound is in force: with the library's own compile options, a frame of
# the line buffer's size builds and a frame over the bound does not, and the compiler says
# why. BUILD_DIR, UNDER and OVER (the two probe targets).

function(build target)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target ${target}
            RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(build_status ${status} PARENT_SCOPE)
    set(build_output "${out}${err}" PARENT_SCOPE)
endfunction()

build(${UNDER})
if(NOT build_status EQUAL 0)
    message(FATAL_ERROR "${UNDER}, a frame under the bound, does not build:\n${build_output}")
endif()
build(${OVER})
if(build_status EQUAL 0)
    message(FATAL_ERROR "${OVER}, a frame over the bound, builds: the library's compile "
            "options do not bound its stack")
endif()
# g++: "stack usage is N bytes [-Werror=stack-usage=]"; clang: "stack frame size (N) exceeds
# limit (M) in 'f' [-Werror,-Wframe-larger-than]".
if(NOT build_output MATCHES "stack-usage=|frame-larger-than")
    message(FATAL_ERROR "${OVER} fails to build, but not for its frame:\n${build_output}")
endif()
message(STATUS "a frame under the bound builds; one over it fails:\n${build_output}")
