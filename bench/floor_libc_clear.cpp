// SPDX-License-Identifier: Apache-2.0
// Built with the library's memset flags: the clear is a call to the C library's memset.
#include "floor.h"
#include "floor_primitives.h"

void composeFloorLineLibcClear(const char* label, const char* message) {
    composeFloorLine(label, message);
}
