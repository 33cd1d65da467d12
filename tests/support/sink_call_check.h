// SPDX-License-Identifier: Apache-2.0
#pragma once

// The check of one operation call through the built library: the line the sink must receive,
// and what the recording sink must have seen. Free of GoogleTest, for the fuzz target too;
// sink_call_assertion.h gives the tests the same check as an assertion.

#include <string>

#include "operation_table.h"
#include "recording_sink.h"

// The longest line: the library's 1024-byte buffer less its terminator.
constexpr size_t kMaxLineLength = 1023;

// The line the sink must receive for `label` and `message`: the bracketed label, one blank
// and the message, cut to kMaxLineLength bytes.
inline std::string expectedLine(const std::string& label, const std::string& message) {
    return ("[" + label + "] " + message).substr(0, kMaxLineLength);
}

// What the sink saw during one operation call on this thread.
struct Observed {
    unsigned long sinkCalls;
    SinkCall last;
};

inline Observed callOperation(const OperationRow& operation, const char* label, const char* message,
                              const char* tag) {
    const unsigned long before = recordedSinkCalls().callCount;
    operation.call(label, message, tag);
    return {recordedSinkCalls().callCount - before, recordedSinkCalls().lastCall};
}

// Why the observed call is not exactly one sink call at the operation's level, with the
// caller's tag pointer, the constant format "%s" and `line` as its one argument, terminated
// within a buffer that is zero past it; empty when it is.
inline std::string sinkCallMismatch(const Observed& observed, const OperationRow& operation,
                                    const char* tag, const std::string& line) {
    const SinkCall& call = observed.last;
    if (observed.sinkCalls != 1) {
        return std::to_string(observed.sinkCalls) + " sink calls, want 1";
    }
    if (call.level != operation.level) {
        return "level " + std::to_string(call.level) + ", want " + std::to_string(operation.level);
    }
    if (call.tag != tag) return "tag pointer changed";
    if (!call.formatIsPlainString) {
        return std::string("format \"") + call.format + "\", want \"%s\"";
    }
    if (!call.lineTerminated) return "line not terminated within its buffer";
    if (!call.restOfBufferZeroed) return "buffer not zero past the line's terminator";
    const std::string got(call.line, call.lineLength);
    if (got != line) {
        return "line of " + std::to_string(got.size()) + " bytes \"" + got + "\", want " +
               std::to_string(line.size()) + " bytes \"" + line + "\"";
    }
    return "";
}
