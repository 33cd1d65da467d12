// SPDX-License-Identifier: Apache-2.0
// A library of the same SONAME whose exports carry a symbol version, as another build of it
// might have; callers linked against it require that version.
#include "CustomLogManager.h"

namespace ZIZuz {
void CustomLogManager::onLogDetailsDebug(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsInfo(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsWarning(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsError(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsVerbose(const char*, const char*, const char*) {}
}  // namespace ZIZuz
