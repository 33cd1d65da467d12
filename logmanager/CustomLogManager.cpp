// SPDX-License-Identifier: Apache-2.0
#include "CustomLogManager.h"

#include <stdio.h>
#include <string.h>

#include "cam_debug_log.h"

namespace ZIZuz {
namespace {

// The line and its terminating NUL; a line holds at most kLineBufferSize - 1 bytes.
constexpr size_t kLineBufferSize = 1024;

// Spelled out so a null string prints the same whichever C library formats it.
const char* orNullText(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The level comes last so each operation passes its own arguments straight through. The buffer
// is cleared and the line made in two passes, though one snprintf("[%s] %s") would give the
// same characters: the clear and both passes are the library's defined behaviour and its cost,
// so they are not folded away. The tests see them through the built library (two formatter
// calls, zero in every byte past the line, a memset import), but not the clear's length: the
// terminator store below writes the last byte whatever the clear did, so a compiler may
// shorten the memset by that byte, as clang 14 does for arm64 (1023 bytes).
void logDetails(const char* label, const char* message, const char* tag, cam_debug_level_t level) {
    // Exempt from the compiler's automatic zeroing (-ftrivial-auto-var-init): the memset below
    // is the one clear a call pays for. Where memset is not fortified, -fno-builtin-memset
    // hides it from the compiler, which would then clear the line twice.
    __attribute__((uninitialized)) char line[kLineBufferSize];
    memset(line, 0, sizeof(line));

    // The prefix's full length, label plus three, whether or not it all fitted.
    const int prefixLength = snprintf(line, sizeof(line), "[%s] ", orNullText(label));
    if (prefixLength >= 0 && static_cast<size_t>(prefixLength) < sizeof(line)) {
        snprintf(line + prefixLength, sizeof(line) - prefixLength, "%s", orNullText(message));
    }
    // A formatter that fails on either pass may leave the buffer unterminated; this keeps the
    // line inside it whatever happened, at the cost of one store.
    line[sizeof(line) - 1] = '\0';

    log_dbg_print(tag, level, "%s", line);
}

}  // namespace

void CustomLogManager::onLogDetailsDebug(const char* label, const char* message, const char* tag) {
    logDetails(label, message, tag, CAM_DEBUG_LEVEL_DEBUG);
}

void CustomLogManager::onLogDetailsInfo(const char* label, const char* message, const char* tag) {
    logDetails(label, message, tag, CAM_DEBUG_LEVEL_INFO);
}

void CustomLogManager::onLogDetailsWarning(const char* label, const char* message,
                                           const char* tag) {
    logDetails(label, message, tag, CAM_DEBUG_LEVEL_WARNING);
}

void CustomLogManager::onLogDetailsError(const char* label, const char* message, const char* tag) {
    logDetails(label, message, tag, CAM_DEBUG_LEVEL_ERROR);
}

void CustomLogManager::onLogDetailsVerbose(const char* label, const char* message,
                                           const char* tag) {
    logDetails(label, message, tag, CAM_DEBUG_LEVEL_VERBOSE);
}

}  // namespace ZIZuz
