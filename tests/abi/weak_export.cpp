// SPDX-License-Identifier: Apache-2.0
// The five operations, doing nothing, with onLogDetailsVerbose defined weak: an export a
// definition elsewhere may take the place of.
#include "CustomLogManager.h"

namespace ZIZuz {

void CustomLogManager::onLogDetailsDebug(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsInfo(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsWarning(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsError(const char*, const char*, const char*) {}
__attribute__((weak)) void CustomLogManager::onLogDetailsVerbose(const char*, const char*,
                                                                 const char*) {}

}  // namespace ZIZuz
