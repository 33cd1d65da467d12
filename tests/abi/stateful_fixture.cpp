// SPDX-License-Identifier: Apache-2.0
// A library that breaks the binary contract on purpose, to show that the check rejects it:
// writable data and a constructor of its own, a text relocation (an absolute address in
// .text), exports and imports outside the contract's lists; its link adds an empty RUNPATH
// entry, an executable stack, lazy binding and 4 KB segment alignment.
#include <stdlib.h>

// Volatile, so that no optimiser folds the constructor into the initial value.
volatile int fixtureLoads = 7;

__attribute__((constructor)) static void countLoad() {
    fixtureLoads = fixtureLoads + 1;
}

__attribute__((visibility("default"))) int fixtureLoadCount() {
    return fixtureLoads;
}

// A strong import (getenv) and a weak one (fixtureHook) that the contract does not allow.
extern "C" __attribute__((weak)) void fixtureHook();

__attribute__((visibility("default"))) int fixtureHookedLoadCount() {
    if (fixtureHook != nullptr) {
        fixtureHook();
    }
    return getenv("ZORCAM_FIXTURE") != nullptr ? 0 : fixtureLoads;
}

asm(".text\n"
    ".balign 8\n"
    "fixtureTextRelocation:\n"
    ".8byte fixtureLoads\n");
