// SPDX-License-Identifier: Apache-2.0
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Makes one formatter call on this thread fail: the one after the next `callsToPass` calls
// (0: the very next). A negative value disarms. Resets the tally below.
void armFormatterFailure(int callsToPass);

// How many failures were injected on this thread since the last arm.
int injectedFormatterFailures(void);

#ifdef __cplusplus
}
#endif
