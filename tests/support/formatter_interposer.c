// SPDX-License-Identifier: Apache-2.0
// Test-executable definitions of every form a bounded formatter call can reach the C library
// in, bound ahead of the C library's for every library the test loads: snprintf, and
// vsnprintf where the size is unknown; under _FORTIFY_SOURCE glibc's __snprintf_chk and
// bionic's __vsnprintf_chk (its snprintf is an inline wrapper over that). They format as
// usual unless a failure was armed on the calling thread: then the chosen call scribbles over
// its whole buffer, with no terminator, and reports -1, the worst a failing formatter may
// leave behind.
//
// While a failure is armed, the first call's buffer is taken as the line buffer, and a later
// call given room outside it is refused unwritten and counted: a library that used a failed
// length as a position would write outside its buffer, which this reports instead of letting
// it corrupt the stack.
//
// Each call is also recorded: how many reached the formatter, and how many passed a null
// pointer for a %s, which glibc prints as "(null)" but which is undefined elsewhere, so a test
// on glibc can tell that the library substituted the text itself.

#define _GNU_SOURCE  // RTLD_NEXT
#include "formatter_interposer.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

static _Thread_local int callsBeforeFailure = -1;
static _Thread_local int injectedFailures;
static _Thread_local int formatterCalls;
static _Thread_local int nullStrings;
static _Thread_local int strayCalls;
static _Thread_local const char* lineStart;  // null: no line buffer taken yet, or not armed
static _Thread_local const char* lineEnd;

void armFormatterFailure(int callsToPass) {
    callsBeforeFailure = callsToPass;
    injectedFailures = 0;
    formatterCalls = 0;
    nullStrings = 0;
    strayCalls = 0;
    lineStart = lineEnd = NULL;
}

int injectedFormatterFailures(void) {
    return injectedFailures;
}

int formatterCallCount(void) {
    return formatterCalls;
}

int nullStringsFormatted(void) {
    return nullStrings;
}

int strayFormatterCalls(void) {
    return strayCalls;
}

// Whether the call may write [buffer, buffer + size): always, unless a failure is armed and
// the room lies outside the line buffer that the first armed call was given.
static int withinLineBuffer(char* buffer, size_t size) {
    if (injectedFailures == 0 && callsBeforeFailure < 0) return 1;  // not armed
    if (lineStart == NULL) {
        lineStart = buffer;
        lineEnd = buffer + size;
        return 1;
    }
    const uintptr_t start = (uintptr_t)buffer;
    return start >= (uintptr_t)lineStart && start <= (uintptr_t)lineEnd &&
           size <= (size_t)((uintptr_t)lineEnd - start);
}

// Counts the null pointers among the arguments of the format's %s conversions. It reads the
// arguments only while every conversion is a plain %s (or %%), the only kind the library
// formats; past any other it stops, not knowing that argument's type.
static int countNullStrings(const char* format, va_list args) {
    va_list scan;
    va_copy(scan, args);
    int count = 0;
    for (const char* at = strchr(format, '%'); at != NULL; at = strchr(at, '%')) {
        if (at[1] == '%') {
            at += 2;
        } else if (at[1] == 's') {
            if (va_arg(scan, const char*) == NULL) ++count;
            at += 2;
        } else {
            break;
        }
    }
    va_end(scan);
    return count;
}

typedef int (*VsnprintfFunction)(char*, size_t, const char*, va_list);

// The C library's own vsnprintf, past this file's definition of the name.
static int libcVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    static VsnprintfFunction next;
    if (next == NULL) next = (VsnprintfFunction)dlsym(RTLD_NEXT, "vsnprintf");
    return next(buffer, size, format, args);
}

static int formatOrFail(char* buffer, size_t size, const char* format, va_list args) {
    ++formatterCalls;
    nullStrings += countNullStrings(format, args);
    if (!withinLineBuffer(buffer, size)) {
        ++strayCalls;
        return -1;
    }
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
