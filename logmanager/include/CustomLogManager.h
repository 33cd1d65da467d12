// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace ZIZuz {

// The camera stack's custom log manager: five doors onto the camera debug-log sink, one per
// level. Each operation composes the detail line "[label] message" in a 1024-byte buffer on
// the caller's stack, cuts it to its first 1023 bytes (a cut may fall inside a multi-byte
// character), and makes exactly one sink call, log_dbg_print(tag, level, "%s", line), before
// it returns. Per-cent signs in `label` and `message` are printed as they stand; they never
// reach a format.
//
// A null `label` or `message` is printed as "(null)"; `tag` is never read and goes to the sink
// unchanged, null included. The strings are only borrowed for the call. No operation
// allocates, keeps state, takes a lock or reports an error: any thread may call any of them
// at any time once the library is loaded.
class __attribute__((visibility("default"))) CustomLogManager {
  public:
    static void onLogDetailsDebug(const char* label, const char* message, const char* tag);
    static void onLogDetailsInfo(const char* label, const char* message, const char* tag);
    static void onLogDetailsWarning(const char* label, const char* message, const char* tag);
    static void onLogDetailsError(const char* label, const char* message, const char* tag);
    static void onLogDetailsVerbose(const char* label, const char* message, const char* tag);

    CustomLogManager() = delete;
};

}  // namespace ZIZuz
