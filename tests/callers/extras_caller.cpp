// SPDX-License-Identifier: Apache-2.0
// A caller of the log manager and of the namespace's other library, which it also NEEDs.
#include "CustomLogManager.h"

namespace ZIZuz {
struct CustomLogExtras {
    static void flushDetails();
};
}  // namespace ZIZuz

__attribute__((visibility("default"))) void reportAndFlush() {
    ZIZuz::CustomLogManager::onLogDetailsInfo("caller", "flushing", "Caller");
    ZIZuz::CustomLogExtras::flushDetails();
}
