// SPDX-License-Identifier: Apache-2.0
#pragma once

// Forced into a build of the library (-include, with -fno-builtin): its clear reaches the C
// library as the fortified __memset_chk, with no memset import, the other form the binary
// contract accepts. glibc and bionic both export it. The object size goes through an empty
// asm so that no compiler can prove the call safe and fold it back into memset.

#include <stddef.h>
#include <string.h>

extern "C" void* __memset_chk(void* destination, int value, size_t size, size_t objectSize);

namespace zorcam_fortified_clear {

inline size_t opaque(size_t value) {
    __asm__("" : "+r"(value));
    return value;
}

}  // namespace zorcam_fortified_clear

#define memset(destination, value, size)   \
    __memset_chk(destination, value, size, \
                 zorcam_fortified_clear::opaque(__builtin_object_size(destination, 0)))
