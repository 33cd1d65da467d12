// SPDX-License-Identifier: Apache-2.0
// A plain C function that the image's own copy of the library exports beside the operations,
// outside the namespace: a replacement must provide it too.
extern "C" __attribute__((visibility("default"))) void zorcam_flush_details(void) {}
