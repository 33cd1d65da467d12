// SPDX-License-Identifier: Apache-2.0
#pragma once

// Interface of the camera debug-log sink, as the camera debug library provides it.
//
// The sink has C++ linkage: callers and the sink's library bind it by name and parameter
// types, so its mangled name is _Z13log_dbg_printPKc17cam_debug_level_tS0_z.

// Severity of one sink call. The values are fixed by the sink's library; only these five
// are passed by the custom log manager.
enum cam_debug_level_t {
    CAM_DEBUG_LEVEL_DEBUG = 0,
    CAM_DEBUG_LEVEL_ERROR = 1,
    CAM_DEBUG_LEVEL_WARNING = 2,
    CAM_DEBUG_LEVEL_INFO = 3,
    CAM_DEBUG_LEVEL_VERBOSE = 4,
};

static_assert(sizeof(cam_debug_level_t) == 4, "cam_debug_level_t is passed as a 32-bit value");

// Writes one record: `tag` (may be null), `level`, and `format` with its arguments, as for
// printf. The sink owns where the record goes; a record that does not fit its buffer is cut.
void log_dbg_print(const char* tag, cam_debug_level_t level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
