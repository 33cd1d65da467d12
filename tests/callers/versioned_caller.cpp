// SPDX-License-Identifier: Apache-2.0
// A caller linked against the versioned library: it requires ZORCAM_1.0 of the SONAME.
#include "CustomLogManager.h"

__attribute__((visibility("default"))) void reportWarning() {
    ZIZuz::CustomLogManager::onLogDetailsWarning("caller", "versioned", "Caller");
}
