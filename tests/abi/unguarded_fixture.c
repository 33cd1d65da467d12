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
