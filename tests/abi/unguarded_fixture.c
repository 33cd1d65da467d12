// SPDX-License-Identifier: Apache-2.0
// A library marked for branch protection (every object of it is compiled with it, so the link
// keeps the BTI and PAC property) with one function compiled without: it begins with no
// landing pad, and an indirect call to it must trap where the loader guards the library's code.

__attribute__((visibility("default"))) int zorcamGuardedTwice(int value) {
    return 2 * value;
}

__attribute__((visibility("default"), target("branch-protection=none"))) int zorcamUnguardedTwice(
        int value) {
    return 2 * value;
}

// Functions written out, each returning twice its argument and beginning with one form of
// landing instruction: BTI jc and PACIBSP land a call (as BTI c and PACIASP do, which the
// compiler writes); plain BTI lands no branch and BTI j only a jump, so an indirect call to
// either must trap. The ABI check accepts exactly the forms that land a call.
#define ZORCAM_TWICE(name, first, last)                                               \
    int name(int value);                                                              \
    __asm__(".text\n.globl " #name "\n.type " #name ", %function\n" #name ":\n" first \
            "\nlsl w0, w0, #1\n" last "\nret\n.size " #name ", .-" #name "\n")
ZORCAM_TWICE(zorcamBtiTwice, "bti", "");
ZORCAM_TWICE(zorcamBtiJumpTwice, "bti j", "");
ZORCAM_TWICE(zorcamBtiJumpCallTwice, "bti jc", "");
ZORCAM_TWICE(zorcamPacibspTwice, "pacibsp", "autibsp");
