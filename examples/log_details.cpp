// Sends detail lines through the custom log manager.
//
//   log_details                               one line at each of the five levels
//   log_details LEVEL TAG LABEL MESSAGE       that one line; LEVEL is debug, info, warning,
//                                             error or verbose

#include <stdio.h>
#include <string.h>

#include "CustomLogManager.h"

namespace {

using Operation = void (*)(const char*, const char*, const char*);

struct Level {
    const char* name;
    Operation log;
};

constexpr Level kLevels[] = {
        {"debug", &ZIZuz::CustomLogManager::onLogDetailsDebug},
        {"info", &ZIZuz::CustomLogManager::onLogDetailsInfo},
        {"warning", &ZIZuz::CustomLogManager::onLogDetailsWarning},
        {"error", &ZIZuz::CustomLogManager::onLogDetailsError},
        {"verbose", &ZIZuz::CustomLogManager::onLogDetailsVerbose},
};

int usage(const char* program) {
    fprintf(stderr,
            "usage: %s [LEVEL TAG LABEL MESSAGE]\n"
            "  LEVEL is one of: debug info warning error verbose\n"
            "  with no arguments, one line is sent at each level\n",
            program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        for (const Level& level : kLevels) level.log("CameraDemo", level.name, "LogDetailsDemo");
        return 0;
    }
    if (argc != 5) return usage(argv[0]);
    for (const Level& level : kLevels) {
        if (strcmp(argv[1], level.name) == 0) {
            level.log(argv[3], argv[4], argv[2]);
            return 0;
        }
    }
    fprintf(stderr, "%s: unknown level '%s'\n", argv[0], argv[1]);
    return usage(argv[0]);
}
