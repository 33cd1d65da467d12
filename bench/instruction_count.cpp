// SPDX-License-Identifier: Apache-2.0
// Drives a fixed number of library calls and of inline-floor calls, each batch in a function
// of its own, so callgrind can count the instructions of one batch alone
// (bench/count_instructions.sh).
//
//   zorcam_instruction_count LABEL_LENGTH MESSAGE_LENGTH CALLS

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "CustomLogManager.h"
#include "floor.h"

__attribute__((noinline)) void runLibraryCalls(const char* label, const char* message, long calls) {
    for (long i = 0; i < calls; ++i) {
        ZIZuz::CustomLogManager::onLogDetailsWarning(label, message, "BenchTag");
    }
}

__attribute__((noinline)) void runFloorCalls(const char* label, const char* message, long calls) {
    for (long i = 0; i < calls; ++i) composeFloorLineLibcClear(label, message);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LABEL_LENGTH MESSAGE_LENGTH CALLS\n", argv[0]);
        return 2;
    }
    const std::string label(strtoul(argv[1], nullptr, 10), 'L');
    const std::string message(strtoul(argv[2], nullptr, 10), 'm');
    const long calls = strtol(argv[3], nullptr, 10);

    // One warm-up call of each, outside the counted functions, binds every lazy symbol.
    ZIZuz::CustomLogManager::onLogDetailsWarning(label.c_str(), message.c_str(), "BenchTag");
    composeFloorLineLibcClear(label.c_str(), message.c_str());

    runLibraryCalls(label.c_str(), message.c_str(), calls);
    runFloorCalls(label.c_str(), message.c_str(), calls);
    return 0;
}
