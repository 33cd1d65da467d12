// SPDX-License-Identifier: Apache-2.0
// Behaviour of the five operations, through the built library with the sink recorded.

#include <string>
#include <thread>
#include <vector>

#include "formatter_interposer.h"
#include "sink_call_assertion.h"

namespace {

std::string repeat(size_t count, char c) {
    return std::string(count, c);
}

const char kTag[] = "CamTag";

struct LineCase {
    const char* name;
    std::string label;
    std::string message;
    std::string line;  // what the sink must receive
    // Formatter calls the operation makes: the prefix pass, then the body pass only where the
    // whole prefix fitted (a label of 1021 bytes or more leaves the body pass out).
    int formatterCalls;
};

// Every way the prefix and the body can meet the 1023-byte limit.
const std::vector<LineCase>& lineCases() {
    // "\xc3\xa9" is a two-byte character; after the four-byte prefix the cut at 1019 bytes of
    // message falls in the middle of the 510th one.
    static const std::string twoByteText = [] {
        std::string text;
        for (int i = 0; i < 600; ++i) text += "\xc3\xa9";
        return text;
    }();
    // Inputs far past the buffer: the formatter walks them whole, but only the cut line
    // may reach the sink.
    static const std::string hugeLabel = repeat(4 << 20, 'L');
    static const std::string hugeMessage = repeat(4 << 20, 'm');
    static const std::vector<LineCase> cases = {
            {"empty label and message", "", "", "[] ", 2},
            {"four and four", "abcd", "wxyz", "[abcd] wxyz", 2},
            {"per-cent text is printed as it stands", "%s%n%d", "%s %x %n %% %1$s",
             "[%s%n%d] %s %x %n %% %1$s", 2},
            {"a line end inside the message stays", "a", "one\ntwo\n", "[a] one\ntwo\n", 2},
            {"message that exactly fills the line", "a", repeat(1019, 'm'),
             "[a] " + repeat(1019, 'm'), 2},
            {"message one byte too long", "a", repeat(1020, 'm'), "[a] " + repeat(1019, 'm'), 2},
            {"message longer than the buffer", "a", repeat(5000, 'm'), "[a] " + repeat(1019, 'm'),
             2},
            {"label of 1019 leaves one byte of message", repeat(1019, 'L'), "mm",
             "[" + repeat(1019, 'L') + "] m", 2},
            {"label of 1020 fills the line with its prefix", repeat(1020, 'L'), "dropped",
             "[" + repeat(1020, 'L') + "] ", 2},
            {"label of 1021 loses the blank", repeat(1021, 'L'), "dropped",
             "[" + repeat(1021, 'L') + "]", 1},
            {"label of 1022 loses the bracket", repeat(1022, 'L'), "dropped",
             "[" + repeat(1022, 'L'), 1},
            {"label longer than the buffer", repeat(4000, 'L'), "dropped", "[" + repeat(1022, 'L'),
             1},
            {"cut inside a multi-byte character", "u", twoByteText,
             "[u] " + twoByteText.substr(0, 1019), 2},
            {"huge label and message", hugeLabel, hugeMessage, "[" + repeat(1022, 'L'), 1},
            {"empty label, huge message", "", hugeMessage, "[] " + repeat(1020, 'm'), 2},
            {"huge label, empty message", hugeLabel, "", "[" + repeat(1022, 'L'), 1},
    };
    return cases;
}

TEST(CustomLogManagerTest, EveryOperationComposesTheLineAtItsLevel) {
    for (const LineCase& c : lineCases()) {
        for (const OperationRow& operation : kOperations) {
            SCOPED_TRACE(std::string(operation.name) + ": " + c.name);
            armFormatterFailure(-1);  // no failure; counts the formatter calls from here
            const Observed observed =
                    callOperation(operation, c.label.c_str(), c.message.c_str(), kTag);
            EXPECT_TRUE(sinkGotLine(observed, operation, kTag, c.line));
            EXPECT_EQ(formatterCallCount(), c.formatterCalls);
        }
    }
}

// The library prints a null label or message as "(null)" itself: glibc would print the same
// for a null %s, but another C library need not, so the formatter must never see one.
TEST(CustomLogManagerTest, NullArgumentsAreDefined) {
    struct NullCase {
        const char* label;
        const char* message;
        const char* tag;
        const char* line;
    } const cases[] = {
            {nullptr, "message", kTag, "[(null)] message"},
            {"label", nullptr, kTag, "[label] (null)"},
            {nullptr, nullptr, kTag, "[(null)] (null)"},
            {"label", "message", nullptr, "[label] message"},
            {nullptr, nullptr, nullptr, "[(null)] (null)"},
    };
    for (const NullCase& c : cases) {
        for (const OperationRow& operation : kOperations) {
            SCOPED_TRACE(std::string(operation.name) + ": " + c.line);
            armFormatterFailure(-1);
            EXPECT_TRUE(sinkGotLine(callOperation(operation, c.label, c.message, c.tag), operation,
                                    c.tag, c.line));
            EXPECT_EQ(formatterCallCount(), 2) << "the formatter calls were not seen";
            EXPECT_EQ(nullStringsFormatted(), 0) << "a null string reached the formatter";
        }
    }
}

TEST(CustomLogManagerTest, ManyThreadsEachGetTheirOwnLinesWholeAndInOrder) {
    constexpr int kThreads = 32;
    constexpr int kCallsPerThread = 4000;
    // Long enough that some lines are cut, so a torn or shared buffer would show.
    const std::string padding = repeat(1100, '.');

    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string tag = "thread-" + std::to_string(t);
            for (int i = 0; i < kCallsPerThread && failures[t].empty(); ++i) {
                const OperationRow& operation = kOperations[(t + i) % kOperationCount];
                const std::string label = tag + "/" + std::to_string(i);
                const std::string message = padding.substr(0, (i * 37) % padding.size());
                const std::string line = expectedLine(label, message);
                const auto result = sinkGotLine(
                        callOperation(operation, label.c_str(), message.c_str(), tag.c_str()),
                        operation, tag.c_str(), line);
                if (!result) failures[t] = label + ": " + result.message();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
