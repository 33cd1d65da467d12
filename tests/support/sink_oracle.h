// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "CustomLogManager.h"
#include "recording_sink.h"

// The five operations as a caller binds them, with the sink level each must pass.
using Operation = void (*)(const char* label, const char* message, const char* tag);

struct OperationRow {
    const char* name;
    Operation call;
    int level;
};

inline constexpr OperationRow kOperations[] = {
        {"onLogDetailsDebug", &ZIZuz::CustomLogManager::onLogDetailsDebug, 0},
        {"onLogDetailsError", &ZIZuz::CustomLogManager::onLogDetailsError, 1},
        {"onLogDetailsWarning", &ZIZuz::CustomLogManager::onLogDetailsWarning, 2},
        {"onLogDetailsInfo", &ZIZuz::CustomLogManager::onLogDetailsInfo, 3},
        {"onLogDetailsVerbose", &ZIZuz::CustomLogManager::onLogDetailsVerbose, 4},
};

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
