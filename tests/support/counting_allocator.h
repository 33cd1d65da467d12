// SPDX-License-Identifier: Apache-2.0
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Heap allocations made so far on the calling thread, by any library in the process.
unsigned long allocationsOnThisThread(void);

#ifdef __cplusplus
}
#endif
