// SPDX-License-Identifier: Apache-2.0
// Branch protection as the loader enforces it, on a core with BTI (qemu-aarch64 -cpu max):
// the loader maps a library marked BTI as guarded pages, where an indirect branch must land on
// a landing instruction. A marked fixture's function without one must trap, which shows the
// guard is live; the five operations, called through pointers, must then run as they do.

#include <signal.h>
#include <sys/auxv.h>

#include <string>

#include "sink_call_assertion.h"

extern "C" int zorcamGuardedTwice(int value);
extern "C" int zorcamUnguardedTwice(int value);
extern "C" int zorcamBtiTwice(int value);
extern "C" int zorcamBtiJumpTwice(int value);
extern "C" int zorcamBtiJumpCallTwice(int value);
extern "C" int zorcamPacibspTwice(int value);

namespace {

// The kernel's bit for BTI in AT_HWCAP2.
constexpr unsigned long kHwcap2Bti = 1UL << 17;

// The pointer as read at run time, so the call through it is an indirect branch (BLR).
template <typename Function>
Function throughPointer(Function function) {
    Function volatile pointer = function;
    return pointer;
}

TEST(BranchProtection, CoreHasBti) {
    ASSERT_NE(getauxval(AT_HWCAP2) & kHwcap2Bti, 0UL)
            << "this core has no BTI, so nothing is enforced: run under qemu-aarch64 -cpu max";
}

TEST(BranchProtection, IndirectCallWithoutLandingPadTraps) {
    EXPECT_EQ(throughPointer(&zorcamGuardedTwice)(21), 42);
    EXPECT_EXIT(throughPointer(&zorcamUnguardedTwice)(21), ::testing::KilledBySignal(SIGILL), "")
            << "the loader did not guard the marked fixture's code";
}

// What check_abi.py accepts at an export's entry: the forms that land a call, and no other.
TEST(BranchProtection, CallsLandOnBtiCallFormsAndPacOnly) {
    EXPECT_EQ(throughPointer(&zorcamBtiJumpCallTwice)(21), 42);
    EXPECT_EQ(throughPointer(&zorcamPacibspTwice)(21), 42);
    EXPECT_EXIT(throughPointer(&zorcamBtiTwice)(21), ::testing::KilledBySignal(SIGILL), "")
            << "a call landed on a BTI without a target";
    EXPECT_EXIT(throughPointer(&zorcamBtiJumpTwice)(21), ::testing::KilledBySignal(SIGILL), "")
            << "a call landed on a BTI j";
}

TEST(BranchProtection, OperationsRunThroughPointers) {
    const char tag[] = "CamBti";
    for (const OperationRow& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        OperationRow row = operation;
        row.call = throughPointer(operation.call);
        EXPECT_TRUE(sinkGotLine(callOperation(row, "Guarded", operation.name, tag), operation, tag,
                                expectedLine("Guarded", operation.name)));
    }
}

}  // namespace
