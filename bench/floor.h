// SPDX-License-Identifier: Apache-2.0
#pragma once

// The floor under the library's per-call cost, in two builds of the same code.

// Clears with the C library's memset, as the library does.
void composeFloorLineLibcClear(const char* label, const char* message);

// Clears however the compiler inlines a 1024-byte memset (rep stos on x86-64 with g++).
void composeFloorLineInlineClear(const char* label, const char* message);
