# SPDX-License-Identifier: Apache-2.0
# Installs the build into fresh prefixes, builds the consumer project against each, and runs
# what it built:
#   1. the whole install, stand-in sink included;
#   2. the `library` component alone, the sink coming from elsewhere (a copy of the stand-in
#      in a folder of its own, as the camera's library would be);
#   3. a build of the project against that outside sink library, installed whole;
#   4. that build again with an absolute library folder, whose .pc file is checked.
# BUILD_DIR, SOURCE_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR, SINK_LIBRARY (the built stand-in);
# TOOLCHAIN_FILE and EMULATOR if cross.

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command}: exit status ${status}\n${out}\n${err}")
    endif()
    set(run_stdout "${out}" PARENT_SCOPE)
    set(run_stderr "${err}" PARENT_SCOPE)
endfunction()

set(shipped_files
        lib/libzorcam_custom.logmanager.so
        include/zorcam/CustomLogManager.h
        include/zorcam/cam_debug_log.h
        lib/cmake/zorcam_custom_logmanager/zorcam_custom_logmanagerConfig.cmake
        lib/cmake/zorcam_custom_logmanager/zorcam_custom_logmanagerConfigVersion.cmake
        lib/cmake/zorcam_custom_logmanager/zorcam_custom_logmanagerTargets.cmake
        lib/pkgconfig/zorcam_custom_logmanager.pc)
set(stand_in_file lib/libzorcam.debugwrapper.so)

# Fails unless `prefix` holds the shipped files, and the stand-in exactly when `with_stand_in`.
function(check_installed prefix with_stand_in)
    foreach(file ${shipped_files})
        if(NOT EXISTS "${prefix}/${file}")
            message(FATAL_ERROR "${prefix}: ${file} was not installed")
        endif()
    endforeach()
    # The flags a user's compile line gets name the prefix's own folders, plainly.
    run("${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
            pkg-config --cflags --libs zorcam_custom_logmanager)
    string(STRIP "${run_stdout}" flags)
    set(want "-I${prefix}/include/zorcam -L${prefix}/lib -lzorcam_custom.logmanager")
    if(NOT flags STREQUAL want)
        message(FATAL_ERROR "${prefix}: pkg-config gives\n  ${flags}\nnot\n  ${want}")
    endif()
    if(with_stand_in AND NOT EXISTS "${prefix}/${stand_in_file}")
        message(FATAL_ERROR "${prefix}: the stand-in sink was not installed")
    elseif(NOT with_stand_in AND EXISTS "${prefix}/${stand_in_file}")
        message(FATAL_ERROR "${prefix}: the stand-in sink was installed, but must not be")
    endif()
endfunction()

set(cross_options "")
if(TOOLCHAIN_FILE)
    # A cross toolchain looks for packages only under its find roots.
    set(cross_options "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()

# Builds the consumer against `prefix` in `name` and runs both programs. SINK_DIR, if set,
# holds the sink's library outside the prefix: linked with -rpath-link, found at run time
# through LD_LIBRARY_PATH.
function(consume name prefix)
    set(build "${WORK_DIR}/${name}")
    set(configure "${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
            "-DCMAKE_PREFIX_PATH=${prefix}" ${cross_options})
    set(environment "")
    if(TOOLCHAIN_FILE)
        list(APPEND configure "-DCMAKE_FIND_ROOT_PATH=${prefix}")
    endif()
    if(SINK_DIR)
        list(APPEND configure "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-rpath-link,${SINK_DIR}")
        set(environment "LD_LIBRARY_PATH=${SINK_DIR}")
    endif()
    run(${configure})
    run("${CMAKE_COMMAND}" --build "${build}")
    foreach(program consumer_cmake_package consumer_pkg_config)
        run("${CMAKE_COMMAND}" -E env ${environment} ${EMULATOR} "${build}/${program}")
        if(NOT run_stderr MATCHES "\\[consumer\\] installed library works\n")
            message(FATAL_ERROR "${name}/${program} did not log its line; stderr:\n${run_stderr}")
        endif()
    endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

# 1. Everything.
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/whole")
check_installed("${WORK_DIR}/whole" TRUE)
consume(consumer_whole "${WORK_DIR}/whole")

# 2. The library component, with the sink from outside the prefix.
set(SINK_DIR "${WORK_DIR}/camera-sink")
file(COPY "${SINK_LIBRARY}" DESTINATION "${SINK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/library"
        --component library)
check_installed("${WORK_DIR}/library" FALSE)
consume(consumer_library "${WORK_DIR}/library")

# 3. Built against the outside sink library: a plain install ships the library alone.
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/camera-build" -G "${GENERATOR}"
        ${cross_options} "-DZORCAM_DEBUGWRAPPER_LIBRARY=${SINK_DIR}/libzorcam.debugwrapper.so"
        -DZORCAM_BUILD_TESTS=OFF -DZORCAM_BUILD_EXAMPLES=OFF)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/camera-build")
run("${CMAKE_COMMAND}" --install "${WORK_DIR}/camera-build" --prefix "${WORK_DIR}/camera")
check_installed("${WORK_DIR}/camera" FALSE)
consume(consumer_camera "${WORK_DIR}/camera")

# 4. The same build with an absolute library folder, outside the prefix: the .pc file names
# it as it stands, where ${prefix}/ before it would name a folder that does not exist.
set(absolute_libdir "${WORK_DIR}/absolute-lib")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/camera-build"
        "-DCMAKE_INSTALL_LIBDIR=${absolute_libdir}")
run("${CMAKE_COMMAND}" --install "${WORK_DIR}/camera-build" --prefix "${WORK_DIR}/absolute"
        --component library)
run("${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${absolute_libdir}/pkgconfig"
        pkg-config --variable=libdir zorcam_custom_logmanager)
string(STRIP "${run_stdout}" libdir)
if(NOT libdir STREQUAL absolute_libdir)
    message(FATAL_ERROR "an absolute CMAKE_INSTALL_LIBDIR: the .pc file's libdir is\n  ${libdir}\n"
            "not\n  ${absolute_libdir}")
endif()

message(STATUS "installed trees built and ran their consumers: whole, library, camera sink; "
        "an absolute library folder stays absolute in the .pc file")
