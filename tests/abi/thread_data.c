// SPDX-License-Identifier: Apache-2.0
// Linked into a build of the library: an initialised thread-local variable, which lands in
// .tdata, the initial image of each thread's writable state. In C, so no C++ wrapper function
// reads it.
_Thread_local int zorcamFixtureThreadCallLimit = 8;
