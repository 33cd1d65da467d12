// SPDX-License-Identifier: Apache-2.0
// Stand-in camera debug-log sink for hosts: one logcat-like record per call on stderr,
// "L/tag: text\n", where L is the level's letter.

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "cam_debug_log.h"

namespace {

// Room for a full detail line, a generous tag and the record's punctuation.
constexpr size_t kRecordBufferSize = 2048;

char levelLetter(cam_debug_level_t level) {
    switch (level) {
        case CAM_DEBUG_LEVEL_DEBUG:
            return 'D';
        case CAM_DEBUG_LEVEL_ERROR:
            return 'E';
        case CAM_DEBUG_LEVEL_WARNING:
            return 'W';
        case CAM_DEBUG_LEVEL_INFO:
            return 'I';
        case CAM_DEBUG_LEVEL_VERBOSE:
            return 'V';
    }
    return '?';
}

// What snprintf-style formatters report is the untruncated length, or negative on failure;
// this turns it into how many bytes actually landed in a buffer of `room` bytes.
size_t bytesWritten(int reported, size_t room) {
    if (reported < 0 || room == 0) return 0;
    return static_cast<size_t>(reported) < room ? static_cast<size_t>(reported) : room - 1;
}

}  // namespace

// The one name this library exports.
__attribute__((visibility("default"))) void log_dbg_print(const char* tag, cam_debug_level_t level,
                                                          const char* format, ...) {
    char record[kRecordBufferSize];
    // The formatters keep the last byte for their NUL, which becomes the line end, so a cut
    // record still ends its line.
    size_t length = bytesWritten(snprintf(record, sizeof(record), "%c/%s: ", levelLetter(level),
                                          tag != nullptr ? tag : ""),
                                 sizeof(record));
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        length += bytesWritten(vsnprintf(record + length, sizeof(record) - length, format, args),
                               sizeof(record) - length);
        va_end(args);
    }
    record[length++] = '\n';

    // One write per record, so records from several threads do not interleave.
    ssize_t ignored = write(STDERR_FILENO, record, length);
    (void)ignored;
}
