// Test-executable definitions of snprintf and its fortified form, bound ahead of the C
// library's for every library the test loads. They format as usual unless a failure was
// armed on the calling thread: then the next call scribbles over its whole buffer, with no
// terminator, and reports -1, the worst a failing formatter may leave behind.

#include "snprintf_failure.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static _Thread_local int armedFailures;
static _Thread_local int injectedFailures;

void armSnprintfFailures(int count) {
    armedFailures = count;
    injectedFailures = 0;
}

int injectedSnprintfFailures(void) {
    return injectedFailures;
}

static int formatOrFail(char* buffer, size_t size, const char* format, va_list args) {
    if (armedFailures > 0) {
        --armedFailures;
        ++injectedFailures;
        memset(buffer, 'X', size);
        return -1;
    }
    return vsnprintf(buffer, size, format, args);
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
