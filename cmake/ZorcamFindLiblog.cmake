# SPDX-License-Identifier: Apache-2.0
# Finds Android's liblog: the NDK's or platform's, or Debian's android-liblog-dev, which puts
# its headers and library under an android/ folder of their own. Sets ZORCAM_LIBLOG_FOUND and
# makes the imported target zorcam_liblog.

find_path(ZORCAM_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(ZORCAM_LIBLOG_LIBRARY log PATH_SUFFIXES android)

if(ZORCAM_LIBLOG_INCLUDE_DIR AND ZORCAM_LIBLOG_LIBRARY)
    set(ZORCAM_LIBLOG_FOUND TRUE)
    if(NOT TARGET zorcam_liblog)
        add_library(zorcam_liblog UNKNOWN IMPORTED)
        set_target_properties(zorcam_liblog PROPERTIES
                IMPORTED_LOCATION "${ZORCAM_LIBLOG_LIBRARY}"
                INTERFACE_INCLUDE_DIRECTORIES "${ZORCAM_LIBLOG_INCLUDE_DIR}")
    endif()
else()
    set(ZORCAM_LIBLOG_FOUND FALSE)
endif()
