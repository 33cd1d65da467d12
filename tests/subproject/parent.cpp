// SPDX-License-Identifier: Apache-2.0
#include "CustomLogManager.h"

// Nothing here checks the logged line; reaching the return is success.
int main() {
    ZIZuz::CustomLogManager::onLogDetailsInfo("parent", "subproject works", "Parent");
    return 0;
}
