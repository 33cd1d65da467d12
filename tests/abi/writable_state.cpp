// SPDX-License-Identifier: Apache-2.0
// Linked into a build of the library: a zero-initialised global, which lands in .bss.
int zorcamFixtureCallCount;
