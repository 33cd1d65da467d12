// SPDX-License-Identifier: Apache-2.0
// Sends detail lines through the custom log manager.
//
//   log_details                               one line at each of the five levels
//   log_details LEVEL TAG LABEL MESSAGE       that one line; LEVEL is debug, info, warning,
//                                             error or verbose
//   log_details --help | -h                   the usage, on stdout

#include <stdio.h>
#include <string.h>

#include "CustomLogManager.h"

namespace {

using ZIZuz::CustomLogManager;

void printUsage(FILE* stream, const char* program) {
    fprintf(stream,
            "usage: %s [LEVEL TAG LABEL MESSAGE]\n"
            "  LEVEL is one of: debug info warning error verbose\n"
            "  with no arguments, one line is sent at each level\n",
            program);
}

// A usage mistake: the usage on stderr, and the exit status for a wrong command line.
int usageError(const char* program) {
    printUsage(stderr, program);
    return 2;
}

// Sends one line at the level named `level`; false when it names none of the five.
bool logAtLevel(const char* level, const char* tag, const char* label, const char* message) {
    if (strcmp(level, "debug") == 0) {
        CustomLogManager::onLogDetailsDebug(label, message, tag);
    } else if (strcmp(level, "info") == 0) {
        CustomLogManager::onLogDetailsInfo(label, message, tag);
    } else if (strcmp(level, "warning") == 0) {
        CustomLogManager::onLogDetailsWarning(label, message, tag);
    } else if (strcmp(level, "error") == 0) {
        CustomLogManager::onLogDetailsError(label, message, tag);
    } else if (strcmp(level, "verbose") == 0) {
        CustomLogManager::onLogDetailsVerbose(label, message, tag);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        // Label, message, tag: the tag names the component, the label what the line is about.
        CustomLogManager::onLogDetailsDebug("CameraDemo", "debug", "LogDetailsDemo");
        CustomLogManager::onLogDetailsInfo("CameraDemo", "info", "LogDetailsDemo");
        CustomLogManager::onLogDetailsWarning("CameraDemo", "warning", "LogDetailsDemo");
        CustomLogManager::onLogDetailsError("CameraDemo", "error", "LogDetailsDemo");
        CustomLogManager::onLogDetailsVerbose("CameraDemo", "verbose", "LogDetailsDemo");
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout, argv[0]);
        return 0;
    }
    if (argc != 5) return usageError(argv[0]);
    if (!logAtLevel(argv[1], argv[2], argv[3], argv[4])) {
        fprintf(stderr, "%s: unknown level '%s'\n", argv[0], argv[1]);
        return usageError(argv[0]);
    }
    return 0;
}
