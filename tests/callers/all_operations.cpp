// SPDX-License-Identifier: Apache-2.0
// A caller that binds all five operations: satisfied by the library.
#include "CustomLogManager.h"

int main() {
    ZIZuz::CustomLogManager::onLogDetailsDebug("caller", "debug", "Caller");
    ZIZuz::CustomLogManager::onLogDetailsInfo("caller", "info", "Caller");
    ZIZuz::CustomLogManager::onLogDetailsWarning("caller", "warning", "Caller");
    ZIZuz::CustomLogManager::onLogDetailsError("caller", "error", "Caller");
    ZIZuz::CustomLogManager::onLogDetailsVerbose("caller", "verbose", "Caller");
    return 0;
}
