// SPDX-License-Identifier: Apache-2.0
// The liblog-backed stand-in sink under the built library: what liblog itself prints on a
// host for each operation. Its default minimum priority drops debug and verbose there.

#include <regex>
#include <string>

#include "capture_stderr.h"
#include "gtest/gtest.h"
#include "operation_table.h"

namespace {

TEST(DebugSinkLiblogTest, EachOperationReachesLiblogAtItsPriority) {
    // liblog's host format: "TAG P MM-DD HH:MM:SS PID TID text".
    const std::string stamp = R"( \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ )";
    for (const OperationRow& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        const std::string output =
                captureStderr([&] { operation.call("lens", "100% %s %n settled", "CamTag"); });
        // Below liblog's default minimum priority on a host, info.
        if (operation.letter == 'D' || operation.letter == 'V') {
            EXPECT_EQ(output, "");
        } else {
            const std::string printed = std::string("CamTag ") + operation.letter + stamp +
                                        R"(\[lens\] 100% %s %n settled\n)";
            EXPECT_TRUE(std::regex_match(output, std::regex(printed))) << output;
        }
    }
}

TEST(DebugSinkLiblogTest, NullTagTakesLiblogsDefaultTag) {
    const std::string output = captureStderr(
            [] { ZIZuz::CustomLogManager::onLogDetailsError("lens", "stuck", nullptr); });
    EXPECT_NE(output.find(" E "), std::string::npos) << output;
    EXPECT_NE(output.find("[lens] stuck\n"), std::string::npos) << output;
}

}  // namespace
