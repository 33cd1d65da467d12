// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "gtest/gtest.h"
#include "sink_call_check.h"

// sinkCallMismatch (sink_call_check.h) as a GoogleTest assertion.
inline ::testing::AssertionResult sinkGotLine(const Observed& observed,
                                              const OperationRow& operation, const char* tag,
                                              const std::string& line) {
    // The check returns an empty string for a match, so emptiness alone decides the result;
    // otherwise its text, such as "2 sink calls, want 1", becomes the assertion's failure message.
    const std::string mismatch = sinkCallMismatch(observed, operation, tag, line);
    if (!mismatch.empty()) return ::testing::AssertionFailure() << mismatch;
    return ::testing::AssertionSuccess();
}
