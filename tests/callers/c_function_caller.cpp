// SPDX-License-Identifier: Apache-2.0
// A caller of an operation and of the image copy's plain C function zorcam_flush_details.
#include "CustomLogManager.h"

extern "C" void zorcam_flush_details(void);

__attribute__((visibility("default"))) void reportAndFlush() {
    ZIZuz::CustomLogManager::onLogDetailsInfo("caller", "flushing", "Caller");
    zorcam_flush_details();
}
