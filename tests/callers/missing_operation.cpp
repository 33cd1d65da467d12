// SPDX-License-Identifier: Apache-2.0
// A caller built against a library that had one more operation: it imports
// ZIZuz::CustomLogManager::onLogDetailsFatal, which this library does not export.
namespace ZIZuz {
struct CustomLogManager {
    static void onLogDetailsInfo(const char* label, const char* message, const char* tag);
    static void onLogDetailsFatal(const char* label, const char* message, const char* tag);
};
}  // namespace ZIZuz

__attribute__((visibility("default"))) void reportFailure() {
    ZIZuz::CustomLogManager::onLogDetailsInfo("caller", "about to fail", "Caller");
    ZIZuz::CustomLogManager::onLogDetailsFatal("caller", "failed", "Caller");
}
