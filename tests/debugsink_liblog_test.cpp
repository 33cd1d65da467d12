// SPDX-License-Identifier: Apache-2.0
// The liblog-backed stand-in sink under the built library: what liblog itself prints on a
// host for each operation. Its default minimum priority drops debug and verbose there.

#include <regex>
#include <string>

#include "CustomLogManager.h"
#include "capture_stderr.h"
#include "gtest/gtest.h"

namespace {

using Operation = void (*)(const char*, const char*, const char*);

TEST(DebugSinkLiblogTest, EachOperationReachesLiblogAtItsPriority) {
    // liblog's host format: "TAG P MM-DD HH:MM:SS PID TID text".
    const std::string stamp = R"( \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ )";
    const struct {
        const char* name;
        Operation call;
        std::string printed;  // a regular expression; empty: liblog drops it
    } cases[] = {
            {"debug", &ZIZuz::CustomLogManager::onLogDetailsDebug, ""},
            {"info", &ZIZuz::CustomLogManager::onLogDetailsInfo, "CamTag I" + stamp},
            {"warning", &ZIZuz::CustomLogManager::onLogDetailsWarning, "CamTag W" + stamp},
            {"error", &ZIZuz::CustomLogManager::onLogDetailsError, "CamTag E" + stamp},
            {"verbose", &ZIZuz::CustomLogManager::onLogDetailsVerbose, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output =
                captureStderr([&] { c.call("lens", "100% %s %n settled", "CamTag"); });
        if (c.printed.empty()) {
            EXPECT_EQ(output, "");
        } else {
            EXPECT_TRUE(std::regex_match(
                    output, std::regex(c.printed + R"(\[lens\] 100% %s %n settled\n)")))
                    << output;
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
