# Installs the library, the stand-in sink and the public headers, with a CMake package
# (find_package(zorcam_custom_logmanager), targets zorcam::custom_logmanager,
# zorcam::debugwrapper, zorcam::debugsink_headers) and a pkg-config file.

include(CMakePackageConfigHelpers)

set(ZORCAM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zorcam_custom_logmanager")
set(ZORCAM_INSTALL_HEADERDIR "${CMAKE_INSTALL_INCLUDEDIR}/zorcam")

set_target_properties(zorcam_custom_logmanager PROPERTIES EXPORT_NAME custom_logmanager)
set_target_properties(zorcam_debugwrapper PROPERTIES EXPORT_NAME debugwrapper)
set_target_properties(zorcam_debugsink_headers PROPERTIES EXPORT_NAME debugsink_headers)
if(NOT ANDROID)
    # An installed tree stays usable where it lands: the library finds the sink beside it,
    # and the stand-in finds what it was linked against (liblog, for that backend).
    set_target_properties(zorcam_custom_logmanager PROPERTIES INSTALL_RPATH "$ORIGIN")
    set_target_properties(zorcam_debugwrapper PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON)
endif()

install(TARGETS zorcam_custom_logmanager zorcam_debugwrapper zorcam_debugsink_headers
        EXPORT zorcam_custom_logmanager_targets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES
        "${PROJECT_SOURCE_DIR}/logmanager/include/CustomLogManager.h"
        "${PROJECT_SOURCE_DIR}/debugsink/include/cam_debug_log.h"
        DESTINATION "${ZORCAM_INSTALL_HEADERDIR}")

install(EXPORT zorcam_custom_logmanager_targets
        NAMESPACE zorcam::
        FILE zorcam_custom_logmanagerTargets.cmake
        DESTINATION "${ZORCAM_INSTALL_CMAKEDIR}")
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
        DESTINATION "${ZORCAM_INSTALL_CMAKEDIR}")

# The .pc file finds the prefix from where it lies, so the tree works wherever it is installed.
file(RELATIVE_PATH ZORCAM_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${CMAKE_CURRENT_LIST_DIR}/zorcam_custom_logmanager.pc.in"
        "${PROJECT_BINARY_DIR}/zorcam_custom_logmanager.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/zorcam_custom_logmanager.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
