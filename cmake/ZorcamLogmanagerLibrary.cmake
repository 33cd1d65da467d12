# SPDX-License-Identifier: Apache-2.0
# Links `target` without the C runtime's start files (crti.o, crtbeginS.o, crtendS.o, crtn.o).
# The library has no constructors, no destructors and no static objects, so it needs none of
# what they bring: the _init/_fini stubs, the destructor pass that calls __cxa_finalize at
# unload, the profiler and transactional-memory hooks (weak imports of __gmon_start__ and
# _ITM_*), and __dso_handle. Without them every input is the library's own code, so on 64-bit
# Arm the linker keeps the GNU property note that -mbranch-protection=standard puts on each
# object (BTI and PAC): it keeps a feature bit only when every input has it, and Debian's
# cross start files are unmarked. The loader maps the code as guarded pages only with that
# bit. Forcing the bit onto the unmarked start files (-z force-bti) would guard code that has
# no landing pads: the loader calls their constructor and destructor entries indirectly, and
# such a call would trap.
# A static object with a destructor would still link (lld defines __dso_handle itself) but
# register the destructor with __cxa_atexit, which nothing undoes at unload without the start
# files; the ABI check refuses the constructor entry and the import that it brings.
# Sanitized builds keep the start files: their instrumentation adds constructors of its own,
# and the binary contract is not checked there.
function(zorcam_without_start_files target)
    if(NOT ZORCAM_SANITIZE)
        target_link_options(${target} PRIVATE -nostartfiles)
    endif()
endfunction()

# The library as built from its source, under `target`: the shipped one (logmanager/) and the
# tests' builds of it with other flags (tests/) share this one definition. WITH_START_FILES
# links the C runtime's start files as a default link does, for the ABI check's fixtures.
function(zorcam_logmanager_library target)
    cmake_parse_arguments(PARSE_ARGV 1 library "WITH_START_FILES" "" "")
    add_library(${target} SHARED "${PROJECT_SOURCE_DIR}/logmanager/CustomLogManager.cpp")
    # libzorcam_custom.logmanager.so, which is also its SONAME.
    set_target_properties(${target} PROPERTIES OUTPUT_NAME zorcam_custom.logmanager)
    target_include_directories(${target} PUBLIC
            $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/logmanager/include>
            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/zorcam>)
    # The sink's library is the first one recorded as NEEDED: the sink is bound there.
    target_link_libraries(${target} PRIVATE zorcam::debugwrapper)
    zorcam_runtime_free_library(${target})
    if(NOT library_WITH_START_FILES)
        zorcam_without_start_files(${target})
    endif()
    # Clear the line with the C library's memset: on x86-64 with g++ it measured faster than
    # the inline expansion for inputs that fit the line (bench/README.md); arm64 was not
    # measured.
    target_compile_options(${target} PRIVATE ${ZORCAM_LIBC_MEMSET_FLAGS})
endfunction()
