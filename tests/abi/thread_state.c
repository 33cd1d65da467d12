// SPDX-License-Identifier: Apache-2.0
// Linked into a build of the library: a zero-initialised thread-local variable, which lands
// in .tbss, writable state of each thread. In C, so no C++ wrapper function reads it.
_Thread_local int zorcamFixtureThreadCallCount;
