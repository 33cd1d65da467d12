// SPDX-License-Identifier: Apache-2.0
#include "recording_sink.h"

#include <stdarg.h>
#include <string.h>

#include "cam_debug_log.h"

namespace {
thread_local SinkRecord threadRecord;
}  // namespace

const SinkRecord& recordedSinkCalls() {
    return threadRecord;
}

void log_dbg_print(const char* tag, cam_debug_level_t level, const char* format, ...) {
    SinkCall& call = threadRecord.lastCall;
    // Clearing the whole record first keeps the previous call's line and flags from showing when
    // this format is not "%s" or the line is null.
    memset(&call, 0, sizeof(call));
    call.tag = tag;
    call.level = static_cast<int>(level);
    if (format != nullptr) {
        // Copies at most 31 bytes, so the last byte stays zero from the clear above and terminates
        // a cut format.
        strncpy(call.format, format, sizeof(call.format) - 1);
        call.formatIsPlainString = strcmp(format, "%s") == 0;
    }
    if (call.formatIsPlainString) {
        va_list args;
        va_start(args, format);
        const char* line = va_arg(args, const char*);
        va_end(args);
        if (line != nullptr) {
            // A 5-byte line gives lineLength 5 and the loop checks bytes 5 to 1023; with no
            // terminator lineLength is 1024, and both flags stay false.
            call.lineLength = strnlen(line, sizeof(call.line));
            call.lineTerminated = call.lineLength < sizeof(call.line);
            memcpy(call.line, line, call.lineLength);
            call.restOfBufferZeroed = call.lineTerminated;
            for (size_t i = call.lineLength; i < kRecordedLineCapacity; ++i) {
                if (line[i] != '\0') call.restOfBufferZeroed = false;
            }
        }
    }
    ++threadRecord.callCount;
}
