// SPDX-License-Identifier: Apache-2.0
/* A 32-bit Arm caller, as a device keeps in vendor/lib: built by the test with a compiler for
   that machine, linked against arm32_library.c, a library of the same SONAME. */
extern void _ZN5ZIZuz16CustomLogManager16onLogDetailsInfoEPKcS2_S2_(const char*, const char*,
                                                                    const char*);

void reportInfo(void) {
    _ZN5ZIZuz16CustomLogManager16onLogDetailsInfoEPKcS2_S2_("caller", "arm32", "Caller");
}
