# SPDX-License-Identifier: Apache-2.0
# The ELF reader against GNU readelf, field by field, over every executable and shared library
# the build makes, libraries of other kinds built in the test (clang and lld, GNU ld), and a
# sample of the system's files. The list of the build's files is made once every folder of the
# project is configured, so that targets added after this folder are in it too.

find_program(ZORCAM_GNU_READELF NAMES readelf)
find_program(ZORCAM_ELF_GCC NAMES gcc)
find_program(ZORCAM_ELF_CLANG NAMES clang)
find_program(ZORCAM_ELF_LLD NAMES ld.lld)
find_program(ZORCAM_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14)

# "file=PATH" for each executable and shared library of directory and the folders below it.
function(zorcam_elf_built_files directory out)
    set(files "")
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT excluded)
            list(APPEND files "file=$<TARGET_FILE:${target}>")
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        zorcam_elf_built_files("${subdirectory}" more)
        list(APPEND files ${more})
    endforeach()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

function(zorcam_elf_add_test test_script)
    zorcam_elf_built_files("${PROJECT_SOURCE_DIR}" files)
    set(compilers "")
    if(ZORCAM_ELF_GCC)
        list(APPEND compilers "gcc=${ZORCAM_ELF_GCC}")
    endif()
    if(ZORCAM_ELF_CLANG AND ZORCAM_ELF_LLD)
        list(APPEND compilers "clang=${ZORCAM_ELF_CLANG}")
    endif()
    if(ZORCAM_LLVM_OBJCOPY)
        list(APPEND compilers "objcopy=${ZORCAM_LLVM_OBJCOPY}")
    endif()
    zorcam_test(tools zorcam_elf
            COMMAND "${Python3_EXECUTABLE}" "${test_script}"
                    "readelf=${ZORCAM_GNU_READELF}" ${compilers} ${files})
    set_tests_properties(zorcam_elf PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# A deferred call's arguments are expanded when it runs, in the top folder: the script's path
# is expanded here.
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL
        zorcam_elf_add_test [[${CMAKE_CURRENT_LIST_DIR}/zorcam_elf_test.py]])")
