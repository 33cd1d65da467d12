// SPDX-License-Identifier: Apache-2.0
// Deliberately empty but for one function: the reference for what a shared library holds
// when its own code has no data and no constructors.
__attribute__((visibility("default"))) int zorcamAbiBaseline() {
    return 0;
}
