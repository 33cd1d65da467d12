// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdio.h>
#include <string.h>

#include "benchmark/benchmark.h"

// The library's fixed work written out inline, with no sink: clear the 1024-byte line, format
// the prefix, append the body in the room left. Included by one source per way of clearing,
// each built with its own flags.
static inline void composeFloorLine(const char* label, const char* message) {
    // Exempt from -ftrivial-auto-var-init, as the library's line is: one clear, the memset.
    __attribute__((uninitialized)) char line[1024];
    memset(line, 0, sizeof(line));
    const int prefixLength = snprintf(line, sizeof(line), "[%s] ", label);
    if (prefixLength >= 0 && static_cast<size_t>(prefixLength) < sizeof(line)) {
        snprintf(line + prefixLength, sizeof(line) - prefixLength, "%s", message);
    }
    benchmark::DoNotOptimize(line);
}
