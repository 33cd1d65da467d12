// SPDX-License-Identifier: Apache-2.0
// Test-executable definitions of every form a bounded formatter call can reach the C library
// in, bound ahead of the C library's for every library the test loads: snprintf, and
// vsnprintf where the size is unknown; under _FORTIFY_SOURCE glibc's __snprintf_chk and
// bionic's __vsnprintf_chk (its snprintf is an inline wrapper over that). They format as
// usual unless a failure was armed on the calling thread: then the chosen call scribbles over
// its whole buffer, with no terminator, and reports -1, the worst a failing formatter may
// leave behind.

#define _GNU_SOURCE  // RTLD_NEXT
#include "snprintf_failure.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

static _Thread_local int callsBeforeFailure = -1;
static _Thread_local int injectedFailures;

void armFormatterFailure(int callsToPass) {
    callsBeforeFailure = callsToPass;
    injectedFailures = 0;
}

int injectedFormatterFailures(void) {
    return injectedFailures;
}

typedef int (*VsnprintfFunction)(char*, size_t, const char*, va_list);

// The C library's own vsnprintf, past this file's definition of the name.
static int libcVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    static VsnprintfFunction next;
    if (next == NULL) next = (VsnprintfFunction)dlsym(RTLD_NEXT, "vsnprintf");
    return next(buffer, size, format, args);
}

static int formatOrFail(char* buffer, size_t size, const char* format, va_list args) {
    if (callsBeforeFailure == 0) {
        callsBeforeFailure = -1;
        ++injectedFailures;
        memset(buffer, 'X', size);
        return -1;
    }
    if (callsBeforeFailure > 0) --callsBeforeFailure;
    return libcVsnprintf(buffer, size, format, args);
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return formatOrFail(buffer, size, format, args);
}

int __vsnprintf_chk(char* buffer, size_t size, int flag, size_t objectSize, const char* format,
                    va_list args) {
    (void)flag;
    (void)objectSize;
    return formatOrFail(buffer, size, format, args);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = formatOrFail(buffer, size, format, args);
    va_end(args);
    return result;
}

int __snprintf_chk(char* buffer, size_t size, int flag, size_t objectSize, const char* format,
                   ...) {
    (void)flag;
    (void)objectSize;
    va_list args;
    va_start(args, format);
    const int result = formatOrFail(buffer, size, format, args);
    va_end(args);
    return result;
}
