#pragma once

#include <string>

#include "gtest/gtest.h"
#include "operations.h"

// Exactly one sink call, at the operation's level, with the caller's tag pointer, the
// constant format "%s" and `line` as its one argument, terminated within the buffer.
inline ::testing::AssertionResult sinkGotLine(const Observed& observed,
                                              const OperationRow& operation, const char* tag,
                                              const std::string& line) {
    const SinkCall& call = observed.last;
    if (observed.sinkCalls != 1) {
        return ::testing::AssertionFailure() << observed.sinkCalls << " sink calls, want 1";
    }
    if (call.level != operation.level) {
        return ::testing::AssertionFailure()
               << "level " << call.level << ", want " << operation.level;
    }
    if (call.tag != tag) return ::testing::AssertionFailure() << "tag pointer changed";
    if (!call.formatIsPlainString) {
        return ::testing::AssertionFailure() << "format \"" << call.format << "\", want \"%s\"";
    }
    if (!call.lineTerminated) {
        return ::testing::AssertionFailure() << "line not terminated within its buffer";
    }
    const std::string got(call.line, call.lineLength);
    if (got != line) {
        return ::testing::AssertionFailure()
               << "line of " << got.size() << " bytes \"" << got << "\", want " << line.size()
               << " bytes \"" << line << "\"";
    }
    return ::testing::AssertionSuccess();
}
