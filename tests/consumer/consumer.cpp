// SPDX-License-Identifier: Apache-2.0
#include "CustomLogManager.h"

// Exit status 0 means the call linked, loaded and returned.
int main() {
    ZIZuz::CustomLogManager::onLogDetailsInfo("consumer", "installed library works", "Consumer");
    return 0;
}
