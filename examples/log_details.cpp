// SPDX-License-Identifier: Apache-2.0
// Sends detail lines through the custom log manager.
//
//   log_details                               one line at each of the five levels
//   log_details LEVEL TAG LABEL MESSAGE       that one line; LEVEL is debug, info, warning,
//                                             error or verbose
//   log_details --help | -h                   the usage, on stdout

#include <stdio.h>
#include <string.h>

#include "operation_table.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        for (const OperationRow& operation : kOperations) {
            operation.call("CameraDemo", operation.levelName, "LogDetailsDemo");
        }
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout, argv[0]);
        return 0;
    }
    if (argc != 5) return usageError(argv[0]);
    for (const OperationRow& operation : kOperations) {
        if (strcmp(argv[1], operation.levelName) == 0) {
            operation.call(argv[3], argv[4], argv[2]);
            return 0;
        }
    }
    fprintf(stderr, "%s: unknown level '%s'\n", argv[0], argv[1]);
    return usageError(argv[0]);
}
