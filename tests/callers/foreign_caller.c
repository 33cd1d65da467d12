// SPDX-License-Identifier: Apache-2.0
/* A caller for another machine: built by the test with a compiler for that machine, linked
   against foreign_library.c, a library of the same SONAME. */
extern void _ZN5ZIZuz16CustomLogManager16onLogDetailsInfoEPKcS2_S2_(const char*, const char*,
                                                                    const char*);

void reportInfo(void) {
    _ZN5ZIZuz16CustomLogManager16onLogDetailsInfoEPKcS2_S2_("caller", "foreign", "Caller");
}
