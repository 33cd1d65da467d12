# SPDX-License-Identifier: Apache-2.0
# The library as built from its source, under `target`: the shipped one (logmanager/) and the
# tests' builds of it with other flags (tests/) share this one definition.
function(zorcam_logmanager_library target)
    add_library(${target} SHARED "${PROJECT_SOURCE_DIR}/logmanager/CustomLogManager.cpp")
    # libzorcam_custom.logmanager.so, which is also its SONAME.
    set_target_properties(${target} PROPERTIES OUTPUT_NAME zorcam_custom.logmanager)
    target_include_directories(${target} PUBLIC
            $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/logmanager/include>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zorcam>)
    # The sink's library is the first one recorded as NEEDED: the sink is bound there.
    target_link_libraries(${target} PRIVATE zorcam::debugwrapper)
    zorcam_runtime_free_library(${target})
    # Clear the line with the C library's memset: on x86-64 with g++ it measured faster than
    # the inline expansion for inputs that fit the line (bench/README.md); arm64 was not
    # measured.
    target_compile_options(${target} PRIVATE ${ZORCAM_LIBC_MEMSET_FLAGS})
endfunction()
