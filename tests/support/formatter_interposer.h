// SPDX-License-Identifier: Apache-2.0
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Makes one formatter call on this thread fail: the one after the next `callsToPass` calls
// (0: the very next). A negative value disarms. Resets the tallies below.
void armFormatterFailure(int callsToPass);

// Tallies of this thread's formatter calls since the last arm: failures injected, calls
// made, null pointers passed for a %s, and calls refused for room outside the line buffer
// that the first call after arming was given (counted only while a failure is armed).
int injectedFormatterFailures(void);
int formatterCallCount(void);
int nullStringsFormatted(void);
int strayFormatterCalls(void);

#ifdef __cplusplus
}
#endif
