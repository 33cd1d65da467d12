// A formatter that fails while writing the prefix, injected under the built library.

#include <string.h>

#include <string>

#include "sink_expectations.h"
#include "snprintf_failure.h"

namespace {

TEST(CustomLogManagerFormatterFailureTest, PrefixFailureKeepsTheLineInItsBufferAndStillLogs) {
    for (const OperationRow& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        armSnprintfFailures(1);
        const Observed observed = callOperation(operation, "label", "body text", "tag");
        const int injected = injectedSnprintfFailures();
        armSnprintfFailures(0);

        ASSERT_EQ(injected, 1) << "the failure did not reach the library's formatter";
        EXPECT_EQ(observed.sinkCalls, 1u);
        EXPECT_EQ(observed.last.level, operation.level);
        EXPECT_TRUE(observed.last.formatIsPlainString) << observed.last.format;
        EXPECT_TRUE(observed.last.lineTerminated);
        const std::string line(observed.last.line, observed.last.lineLength);
        EXPECT_EQ(line.find("body text"), std::string::npos) << "body appended after a failure";
    }
}

}  // namespace
