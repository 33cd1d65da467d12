// SPDX-License-Identifier: Apache-2.0
// The library's calls make no heap allocation, whatever the input.

#include <stdlib.h>

#include <string>

#include "counting_allocator.h"
#include "sink_call_assertion.h"

namespace {

// Where the test's allocations escape to, so that no optimiser may leave them out.
void* volatile escapedBlock;
int* volatile escapedObject;

TEST(CustomLogManagerAllocationTest, CounterSeesMallocAndNew) {
    const unsigned long before = allocationsOnThisThread();
    escapedBlock = malloc(32);
    escapedObject = new int(7);
    EXPECT_EQ(allocationsOnThisThread() - before, 2u);
    delete escapedObject;
    free(escapedBlock);
}

TEST(CustomLogManagerAllocationTest, NoOperationAllocates) {
    const std::string longText(5000, 'x');
    const char* const inputs[] = {"", "label", "%s %n %99999d", longText.c_str(), nullptr};
    for (const OperationRow& operation : kOperations) {
        for (const char* label : inputs) {
            for (const char* message : inputs) {
                const unsigned long before = allocationsOnThisThread();
                const Observed observed = callOperation(operation, label, message, "tag");
                EXPECT_EQ(allocationsOnThisThread() - before, 0u) << operation.name;
                EXPECT_EQ(observed.sinkCalls, 1u);
            }
        }
    }
}

}  // namespace
