# Installs the build into a fresh prefix, builds the consumer project against it, and runs
# what it built.
#   BUILD_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR; TOOLCHAIN_FILE and EMULATOR if cross.

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command}: exit status ${status}\n${out}\n${err}")
    endif()
    set(run_stderr "${err}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(configure "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer" -G "${GENERATOR}"
        "-DCMAKE_PREFIX_PATH=${prefix}")
if(TOOLCHAIN_FILE)
    # A cross toolchain looks for packages only under its find roots.
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
            "-DCMAKE_FIND_ROOT_PATH=${prefix}")
endif()
run(${configure})
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer")

foreach(program consumer_cmake_package consumer_pkg_config)
    run(${EMULATOR} "${WORK_DIR}/consumer/${program}")
    if(NOT run_stderr MATCHES "\\[consumer\\] installed library works\n")
        message(FATAL_ERROR "${program} did not log its line; stderr:\n${run_stderr}")
    endif()
endforeach()
message(STATUS "installed tree built and ran both consumers")
