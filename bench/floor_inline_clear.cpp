// SPDX-License-Identifier: Apache-2.0
// Built with the compiler's default: it may expand the 1024-byte clear inline.
#include "floor.h"
#include "floor_primitives.h"

void composeFloorLineInlineClear(const char* label, const char* message) {
    composeFloorLine(label, message);
}
