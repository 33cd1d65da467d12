// SPDX-License-Identifier: Apache-2.0
// Linked into a build of the library: a sixth operation, which extra_export.map.txt exports.
// Declared here, not through the public header, which has no such operation.
namespace ZIZuz {
struct CustomLogManager {
    static void onLogDetailsFatal(const char* label, const char* message, const char* tag);
};

__attribute__((visibility("default"))) void CustomLogManager::onLogDetailsFatal(const char*,
                                                                                const char*,
                                                                                const char*) {}
}  // namespace ZIZuz
