// SPDX-License-Identifier: Apache-2.0
// A formatter that fails under the built library, on either of its two passes.

#include <string>

#include "sink_expectations.h"
#include "snprintf_failure.h"

namespace {

TEST(CustomLogManagerFormatterFailureTest, EitherPassFailingKeepsTheLineInItsBufferAndStillLogs) {
    const struct {
        const char* pass;
        int callsToPass;     // formatter calls that succeed before the failing one
        const char* prefix;  // what the line must start with
    } cases[] = {
            {"prefix pass fails", 0, ""},
            {"message pass fails", 1, "[label] "},
    };
    for (const auto& c : cases) {
        for (const OperationRow& operation : kOperations) {
            SCOPED_TRACE(std::string(c.pass) + ": " + operation.name);
            armFormatterFailure(c.callsToPass);
            const Observed observed = callOperation(operation, "label", "body text", "tag");
            const int injected = injectedFormatterFailures();
            armFormatterFailure(-1);

            ASSERT_EQ(injected, 1) << "the failure did not reach the library's formatter";
            EXPECT_EQ(observed.sinkCalls, 1u);
            EXPECT_EQ(observed.last.level, operation.level);
            EXPECT_TRUE(observed.last.formatIsPlainString) << observed.last.format;
            ASSERT_TRUE(observed.last.lineTerminated) << "the sink would read past the buffer";
            const std::string line(observed.last.line, observed.last.lineLength);
            EXPECT_EQ(line.substr(0, std::string(c.prefix).size()), c.prefix);
            EXPECT_EQ(line.find("body text"), std::string::npos) << "body appended after a failure";
        }
    }
}

}  // namespace
