// The library's calls make no heap allocation, whatever the input.

#include <stdlib.h>

#include <memory>
#include <string>

#include "counting_allocator.h"
#include "sink_expectations.h"

namespace {

TEST(CustomLogManagerAllocationTest, CounterSeesMallocAndNew) {
    void* (*volatile allocate)(size_t) = &malloc;
    const unsigned long before = allocationsOnThisThread();
    void* block = allocate(32);
    auto object = std::make_unique<int>(7);
    EXPECT_EQ(allocationsOnThisThread() - before, 2u);
    free(block);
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
