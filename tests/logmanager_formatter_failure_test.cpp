// SPDX-License-Identifier: Apache-2.0
// A formatter that fails under the built library, on either of its two passes.

#include <string>

#include "formatter_interposer.h"
#include "sink_call_assertion.h"

namespace {

const char kTag[] = "tag";

// The injected failure fills the whole room it was given with 'X' and leaves it unterminated,
// so each row knows the exact line: the library skips the body after a failed prefix pass, and
// terminates the line at its last byte whatever a pass left.
TEST(CustomLogManagerFormatterFailureTest, EitherPassFailingKeepsTheLineInItsBufferAndStillLogs) {
    const struct {
        const char* pass;
        int callsToPass;  // formatter calls that succeed before the failing one
        std::string line;
    } cases[] = {
            {"prefix pass fails", 0, std::string(kMaxLineLength, 'X')},
            {"message pass fails", 1, "[label] " + std::string(kMaxLineLength - 8, 'X')},
    };
    for (const auto& c : cases) {
        for (const OperationRow& operation : kOperations) {
            SCOPED_TRACE(std::string(c.pass) + ": " + operation.name);
            armFormatterFailure(c.callsToPass);
            const Observed observed = callOperation(operation, "label", "body text", kTag);
            const int injected = injectedFormatterFailures();
            const int stray = strayFormatterCalls();
            armFormatterFailure(-1);

            ASSERT_EQ(injected, 1) << "the failure did not reach the library's formatter";
            EXPECT_EQ(stray, 0) << "a formatter pass was given room outside the line buffer";
            EXPECT_TRUE(sinkGotLine(observed, operation, kTag, c.line));
        }
    }
}

}  // namespace
