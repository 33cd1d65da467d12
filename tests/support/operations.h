#pragma once

#include "CustomLogManager.h"
#include "recording_sink.h"

// The five operations as a caller binds them, with the sink level each must pass.
using Operation = void (*)(const char* label, const char* message, const char* tag);

struct OperationRow {
    const char* name;
    Operation call;
    int level;
};

inline constexpr OperationRow kOperations[] = {
        {"onLogDetailsDebug", &ZIZuz::CustomLogManager::onLogDetailsDebug, 0},
        {"onLogDetailsError", &ZIZuz::CustomLogManager::onLogDetailsError, 1},
        {"onLogDetailsWarning", &ZIZuz::CustomLogManager::onLogDetailsWarning, 2},
        {"onLogDetailsInfo", &ZIZuz::CustomLogManager::onLogDetailsInfo, 3},
        {"onLogDetailsVerbose", &ZIZuz::CustomLogManager::onLogDetailsVerbose, 4},
};

// What the sink saw during one operation call on this thread.
struct Observed {
    unsigned long sinkCalls;
    SinkCall last;
};

inline Observed callOperation(const OperationRow& operation, const char* label, const char* message,
                              const char* tag) {
    const unsigned long before = recordedSinkCalls().callCount;
    operation.call(label, message, tag);
    return {recordedSinkCalls().callCount - before, recordedSinkCalls().lastCall};
}
