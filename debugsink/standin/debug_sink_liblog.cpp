// SPDX-License-Identifier: Apache-2.0
// Stand-in camera debug-log sink that forwards every record to Android's liblog, so the
// line reaches logcat on a device like any other platform log.

#include <android/log.h>
#include <stdarg.h>

#include "cam_debug_log.h"

namespace {

android_LogPriority liblogPriority(cam_debug_level_t level) {
    switch (level) {
        case CAM_DEBUG_LEVEL_DEBUG:
            return ANDROID_LOG_DEBUG;
        case CAM_DEBUG_LEVEL_ERROR:
            return ANDROID_LOG_ERROR;
        case CAM_DEBUG_LEVEL_WARNING:
            return ANDROID_LOG_WARN;
        case CAM_DEBUG_LEVEL_INFO:
            return ANDROID_LOG_INFO;
        case CAM_DEBUG_LEVEL_VERBOSE:
            return ANDROID_LOG_VERBOSE;
    }
    // A level this sink does not know is still shown at the default minimum priority.
    return ANDROID_LOG_INFO;
}

}  // namespace

// The one name this library exports.
__attribute__((visibility("default"))) void log_dbg_print(const char* tag, cam_debug_level_t level,
                                                          const char* format, ...) {
    va_list args;
    va_start(args, format);
    // liblog takes a null tag as the default one, but not a null format.
    __android_log_vprint(liblogPriority(level), tag, format != nullptr ? format : "", args);
    va_end(args);
}
