// SPDX-License-Identifier: Apache-2.0
// A sink that does nothing but read its arguments, so the benchmarks measure the library and
// not where its lines go. Defined in the benchmark executable, it is bound ahead of the
// stand-in sink's.

#include <stdarg.h>

#include "benchmark/benchmark.h"
#include "cam_debug_log.h"

void log_dbg_print(const char* tag, cam_debug_level_t level, const char* format, ...) {
    // Exempt from -ftrivial-auto-var-init, like the library's line: the benchmark charges the
    // library, not its own harness, for what that flag adds.
    __attribute__((uninitialized)) va_list args;
    va_start(args, format);
    const char* line = va_arg(args, const char*);
    va_end(args);
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(level);
    const char firstByte = *line;
    benchmark::DoNotOptimize(firstByte);
}
