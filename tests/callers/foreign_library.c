// SPDX-License-Identifier: Apache-2.0
/* The library's one operation that foreign_caller.c binds, for the foreign machine. */
void _ZN5ZIZuz16CustomLogManager16onLogDetailsInfoEPKcS2_S2_(const char* label, const char* message,
                                                             const char* tag) {
    (void)label;
    (void)message;
    (void)tag;
}
