// SPDX-License-Identifier: Apache-2.0
// One function whose frame holds a buffer of ZORCAM_FRAME_BYTES, handed to a function the
// compiler cannot see, so the buffer stays in the frame whatever the optimisation.
extern "C" void zorcamStackProbeUse(char* buffer);

extern "C" __attribute__((visibility("default"))) void zorcamStackProbe() {
    char buffer[ZORCAM_FRAME_BYTES];
    zorcamStackProbeUse(buffer);
}
