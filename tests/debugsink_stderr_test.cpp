// SPDX-License-Identifier: Apache-2.0
// The stand-in sink's stderr records, called directly through its built library.

#include <string>

#include "cam_debug_log.h"
#include "capture_stderr.h"
#include "gtest/gtest.h"

namespace {

TEST(DebugSinkStderrTest, OneLogcatLikeLinePerCall) {
    const std::string longLine(3000, 'x');
    struct Case {
        const char* tag;
        int level;
        std::string text;
        std::string record;
    } const cases[] = {
            {"Cam", 0, "[l] m", "D/Cam: [l] m\n"},
            {"Cam", 1, "[l] m", "E/Cam: [l] m\n"},
            {"Cam", 2, "[l] m", "W/Cam: [l] m\n"},
            {"Cam", 3, "[l] m", "I/Cam: [l] m\n"},
            {"Cam", 4, "[l] m", "V/Cam: [l] m\n"},
            // Unnamed, but within the range of the enumeration's values.
            {"Cam", 7, "unknown level", "?/Cam: unknown level\n"},
            {nullptr, 2, "null tag", "W/: null tag\n"},
            {"Cam", 3, "100% %s %n", "I/Cam: 100% %s %n\n"},
            // A record past the sink's buffer is cut but still ends its line.
            {"Cam", 3, longLine, "I/Cam: " + longLine.substr(0, 2047 - 7) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.substr(0, 40));
        const std::string output = captureStderr([&] {
            log_dbg_print(c.tag, static_cast<cam_debug_level_t>(c.level), "%s", c.text.c_str());
        });
        EXPECT_EQ(output, c.record);
    }
}

TEST(DebugSinkStderrTest, NullFormatGivesAnEmptyRecord) {
    // Through a plain pointer, which carries no format checking, as a careless caller would.
    void (*const sink)(const char*, cam_debug_level_t, const char*, ...) = &log_dbg_print;
    const std::string output = captureStderr([&] { sink("Cam", CAM_DEBUG_LEVEL_INFO, nullptr); });
    EXPECT_EQ(output, "I/Cam: \n");
}

}  // namespace
