#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Makes the next `count` snprintf calls on this thread fail, and resets the tally below.
void armSnprintfFailures(int count);

// How many failures were injected on this thread since the last arm.
int injectedSnprintfFailures(void);

#ifdef __cplusplus
}
#endif
