// SPDX-License-Identifier: Apache-2.0
// Test-executable definitions of the C allocator, bound ahead of the C library's for every
// library the test loads (operator new reaches malloc too). Each counts the allocations made
// on the calling thread and hands the work to the C library's own allocator.

#include "counting_allocator.h"

#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static _Thread_local unsigned long threadAllocations;

unsigned long allocationsOnThisThread(void) {
    return threadAllocations;
}

void* malloc(size_t size) {
    ++threadAllocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    ++threadAllocations;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    ++threadAllocations;
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    ++threadAllocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    void* pointer = memalign(alignment, size);
    if (pointer == NULL) return ENOMEM;
    *result = pointer;
    return 0;
}

void free(void* pointer) {
    __libc_free(pointer);
}
