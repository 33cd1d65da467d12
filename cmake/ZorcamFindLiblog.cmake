# SPDX-License-Identifier: Apache-2.0
# Finds Android's liblog: the NDK's or platform's, or Debian's android-liblog-dev, which puts
# its headers and library under an android/ folder of their own. Sets ZORCAM_LIBLOG_FOUND and
# makes the imported target zorcam_liblog.

include(FindPackageHandleStandardArgs)

find_path(ZORCAM_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(ZORCAM_LIBLOG_LIBRARY log PATH_SUFFIXES android)
find_package_handle_standard_args(ZORCAM_LIBLOG
        REQUIRED_VARS ZORCAM_LIBLOG_LIBRARY ZORCAM_LIBLOG_INCLUDE_DIR)

if(ZORCAM_LIBLOG_FOUND AND NOT TARGET zorcam_liblog)
    add_library(zorcam_liblog UNKNOWN IMPORTED)
    set_target_properties(zorcam_liblog PROPERTIES
            IMPORTED_LOCATION "${ZORCAM_LIBLOG_LIBRARY}"
            INTERFACE_INCLUDE_DIRECTORIES "${ZORCAM_LIBLOG_INCLUDE_DIR}")
endif()
