// SPDX-License-Identifier: Apache-2.0
#pragma once

// Builds the library's formatter calls the way Android's bionic does under _FORTIFY_SOURCE:
// its snprintf is an inline wrapper that hands the call, with the destination's object size,
// to __vsnprintf_chk. Forced into a test build of the library (-include), so that a host with
// glibc sees the import a device build has, and the injected formatter failure is tried on it.
// glibc exports __vsnprintf_chk too.

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

extern "C" int __vsnprintf_chk(char* buffer, size_t size, int flag, size_t objectSize,
                               const char* format, va_list args);

namespace zorcam_bionic_form {

__attribute__((format(printf, 4, 5))) static int snprintfChecked(char* buffer, size_t size,
                                                                 size_t objectSize,
                                                                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = __vsnprintf_chk(buffer, size, 0, objectSize, format, args);
    va_end(args);
    return result;
}

}  // namespace zorcam_bionic_form

#define snprintf(buffer, size, ...) \
    zorcam_bionic_form::snprintfChecked(buffer, size, __builtin_object_size(buffer, 1), __VA_ARGS__)
