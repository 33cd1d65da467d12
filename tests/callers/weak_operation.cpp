// SPDX-License-Identifier: Apache-2.0
// A caller that binds onLogDetailsFatal weakly and calls it only where it exists: it loads
// against a library without it.
namespace ZIZuz {
struct CustomLogManager {
    static void onLogDetailsInfo(const char* label, const char* message, const char* tag);
    __attribute__((weak)) static void onLogDetailsFatal(const char* label, const char* message,
                                                        const char* tag);
};
}  // namespace ZIZuz

__attribute__((visibility("default"))) void reportFailure() {
    if (&ZIZuz::CustomLogManager::onLogDetailsFatal != nullptr) {
        ZIZuz::CustomLogManager::onLogDetailsFatal("caller", "failed", "Caller");
    } else {
        ZIZuz::CustomLogManager::onLogDetailsInfo("caller", "failed", "Caller");
    }
}
