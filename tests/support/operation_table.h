// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stddef.h>

#include <iterator>

#include "CustomLogManager.h"

// The five operations as a caller binds them, with what each must reach the sink with: its
// level value, and the letter the stand-in sink and liblog print for that level. Shared by the
// tests and the fuzz target, in the order the public header declares them.
using Operation = void (*)(const char* label, const char* message, const char* tag);

struct OperationRow {
    const char* name;
    Operation call;
    int level;
    char letter;
};

inline constexpr OperationRow kOperations[] = {
        {"onLogDetailsDebug", &ZIZuz::CustomLogManager::onLogDetailsDebug, 0, 'D'},
        {"onLogDetailsInfo", &ZIZuz::CustomLogManager::onLogDetailsInfo, 3, 'I'},
        {"onLogDetailsWarning", &ZIZuz::CustomLogManager::onLogDetailsWarning, 2, 'W'},
        {"onLogDetailsError", &ZIZuz::CustomLogManager::onLogDetailsError, 1, 'E'},
        {"onLogDetailsVerbose", &ZIZuz::CustomLogManager::onLogDetailsVerbose, 4, 'V'},
};

inline constexpr size_t kOperationCount = std::size(kOperations);
