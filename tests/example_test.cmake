# SPDX-License-Identifier: Apache-2.0
# Runs the example caller as a newcomer would and checks what reaches stderr through the
# stand-in sink. EXAMPLE is the program; EMULATOR, if set, the command that runs it.

# Runs the example with ARGN and checks its exit status and both streams against regular
# expressions.
function(run_example expected_status expected_stdout expected_stderr)
    execute_process(COMMAND ${EMULATOR} "${EXAMPLE}" ${ARGN}
            RESULT_VARIABLE status ERROR_VARIABLE stderr OUTPUT_VARIABLE stdout)
    if(NOT status STREQUAL expected_status)
        message(FATAL_ERROR "'${ARGN}': exit status ${status}, want ${expected_status}\n${stderr}")
    endif()
    foreach(stream stdout stderr)
        if(NOT "${${stream}}" MATCHES "${expected_${stream}}")
            message(FATAL_ERROR "'${ARGN}': ${stream}\n${${stream}}\ndoes not match\n"
                    "${expected_${stream}}")
        endif()
    endforeach()
endfunction()

run_example(0 "^$" "^D/LogDetailsDemo: \\[CameraDemo\\] debug\nI/LogDetailsDemo: \\[CameraDemo\\] info\nW/LogDetailsDemo: \\[CameraDemo\\] warning\nE/LogDetailsDemo: \\[CameraDemo\\] error\nV/LogDetailsDemo: \\[CameraDemo\\] verbose\n$")
run_example(0 "^$" "^W/Cam: \\[lens\\] 100% %s focus\n$" warning Cam lens "100% %s focus")
# Help is asked for: stdout, success. A wrong command line: stderr, status 2.
run_example(0 "^usage:.*LEVEL is one of" "^$" --help)
run_example(0 "^usage:.*LEVEL is one of" "^$" -h)
run_example(2 "^$" "unknown level 'loud'.*usage:" loud Cam lens text)
run_example(2 "^$" "^usage:" info Cam)
