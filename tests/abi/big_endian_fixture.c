// SPDX-License-Identifier: Apache-2.0
// Built for big-endian 64-bit Arm with branch protection: its data and headers are big-endian,
// its instructions little-endian, as on every AArch64 core. The exported function begins with
// a landing instruction, which the check must read in instruction byte order.
__attribute__((visibility("default"))) int zorcamBigEndianFixture(int value) {
    return value + 1;
}
