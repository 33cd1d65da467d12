# SPDX-License-Identifier: Apache-2.0
# Installs the project in two components:
#   library  libzorcam_custom.logmanager.so, the public headers (the library's and the sink's
#            interface), a CMake package (find_package(zorcam_custom_logmanager), targets
#            zorcam::custom_logmanager and zorcam::debugsink_headers) and a pkg-config file;
#   standin  the stand-in sink libzorcam.debugwrapper.so, when it is built here, with its
#            target zorcam::debugwrapper in the same package.
# `cmake --install DIR` installs both; `--component library` ships without the stand-in.

include(CMakePackageConfigHelpers)

set(ZORCAM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zorcam_custom_logmanager")
set(ZORCAM_INSTALL_HEADERDIR "${CMAKE_INSTALL_INCLUDEDIR}/zorcam")

set_target_properties(zorcam_custom_logmanager PROPERTIES EXPORT_NAME custom_logmanager)
set_target_properties(zorcam_debugsink_headers PROPERTIES EXPORT_NAME debugsink_headers)

install(TARGETS zorcam_custom_logmanager zorcam_debugsink_headers
        EXPORT zorcam_custom_logmanager_targets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library)
install(FILES
        "${PROJECT_SOURCE_DIR}/logmanager/include/CustomLogManager.h"
        "${PROJECT_SOURCE_DIR}/debugsink/include/cam_debug_log.h"
        DESTINATION "${ZORCAM_INSTALL_HEADERDIR}" COMPONENT library)
install(EXPORT zorcam_custom_logmanager_targets
        NAMESPACE zorcam::
        FILE zorcam_custom_logmanagerTargets.cmake
        DESTINATION "${ZORCAM_INSTALL_CMAKEDIR}" COMPONENT library)

if(NOT ZORCAM_STAND_IN_SINK STREQUAL "none")
    set_target_properties(zorcam_debugwrapper PROPERTIES EXPORT_NAME debugwrapper)
    install(TARGETS zorcam_debugwrapper
            EXPORT zorcam_custom_logmanager_standin_targets
            LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT standin)
    install(EXPORT zorcam_custom_logmanager_standin_targets
            NAMESPACE zorcam::
            FILE zorcam_custom_logmanagerStandinTargets.cmake
            DESTINATION "${ZORCAM_INSTALL_CMAKEDIR}" COMPONENT standin)
endif()

configure_package_config_file(
        "${CMAKE_CURRENT_LIST_DIR}/zorcam_custom_logmanagerConfig.cmake.in"
        "${PROJECT_BINARY_DIR}/zorcam_custom_logmanagerConfig.cmake"
        INSTALL_DESTINATION "${ZORCAM_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
        "${PROJECT_BINARY_DIR}/zorcam_custom_logmanagerConfigVersion.cmake"
        COMPATIBILITY SameMajorVersion)
install(FILES
        "${PROJECT_BINARY_DIR}/zorcam_custom_logmanagerConfig.cmake"
        "${PROJECT_BINARY_DIR}/zorcam_custom_logmanagerConfigVersion.cmake"
        DESTINATION "${ZORCAM_INSTALL_CMAKEDIR}" COMPONENT library)

# The .pc file names the prefix it is installed under, taken when it is installed so that
# `cmake --install DIR --prefix PREFIX` holds: pkg-config then prints plain paths
# (PREFIX/include/zorcam), where a prefix found from the file's own folder would print
# PREFIX/lib/pkgconfig/../../include/zorcam. The build fills in the rest now and leaves
# @CMAKE_INSTALL_PREFIX@ for the install to fill in.
set(ZORCAM_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
# Its folders as GNUInstallDirs gives them: an absolute one as it stands, a relative one
# under ${prefix}.
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(ZORCAM_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(ZORCAM_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/zorcam_custom_logmanager.pc.in"
        "${PROJECT_BINARY_DIR}/zorcam_custom_logmanager.pc.in" @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/zorcam_custom_logmanager.pc.in\"
        \"${PROJECT_BINARY_DIR}/zorcam_custom_logmanager.pc\" @ONLY)"
        COMPONENT library)
install(FILES "${PROJECT_BINARY_DIR}/zorcam_custom_logmanager.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT library)
