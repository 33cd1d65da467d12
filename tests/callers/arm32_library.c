// SPDX-License-Identifier: Apache-2.0
/* The one operation that arm32_caller.c binds, in a 32-bit stub of the library. */
void _ZN5ZIZuz16CustomLogManager16onLogDetailsInfoEPKcS2_S2_(const char* label, const char* message,
                                                             const char* tag) {
    (void)label;
    (void)message;
    (void)tag;
}
