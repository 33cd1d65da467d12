// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stddef.h>

#include <iterator>

#include "CustomLogManager.h"

// The five operations as a caller binds them, with what each must reach the sink with: its
// level value, and the letter the stand-in sink and liblog print for that level. Shared by the
// tests, the fuzz target and the example caller, in the order the public header declares them.
using Operation = void (*)(const char* label, const char* message, const char* tag);

struct OperationRow {
    const char* levelName;  // as the example caller's command line names it
    const char* name;
    Operation call;
    int level;
    char letter;
};

inline constexpr OperationRow kOperations[] = {
        {"debug", "onLogDetailsDebug", &ZIZuz::CustomLogManager::onLogDetailsDebug, 0, 'D'},
        {"info", "onLogDetailsInfo", &ZIZuz::CustomLogManager::onLogDetailsInfo, 3, 'I'},
        {"warning", "onLogDetailsWarning", &ZIZuz::CustomLogManager::onLogDetailsWarning, 2, 'W'},
        {"error", "onLogDetailsError", &ZIZuz::CustomLogManager::onLogDetailsError, 1, 'E'},
        {"verbose", "onLogDetailsVerbose", &ZIZuz::CustomLogManager::onLogDetailsVerbose, 4, 'V'},
};

inline constexpr size_t kOperationCount = std::size(kOperations);
