// SPDX-License-Identifier: Apache-2.0
// The five operations, doing nothing: other builds of a library of the same file name (with
// symbol versions, with hidden visibility, an image's own copy) that the tests put in place.
// Declared here rather than through the public header, whose class attribute would keep
// them visible under -fvisibility=hidden.
namespace ZIZuz {
struct CustomLogManager {
    static void onLogDetailsDebug(const char* label, const char* message, const char* tag);
    static void onLogDetailsInfo(const char* label, const char* message, const char* tag);
    static void onLogDetailsWarning(const char* label, const char* message, const char* tag);
    static void onLogDetailsError(const char* label, const char* message, const char* tag);
    static void onLogDetailsVerbose(const char* label, const char* message, const char* tag);
};

void CustomLogManager::onLogDetailsDebug(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsInfo(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsWarning(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsError(const char*, const char*, const char*) {}
void CustomLogManager::onLogDetailsVerbose(const char*, const char*, const char*) {}
}  // namespace ZIZuz
