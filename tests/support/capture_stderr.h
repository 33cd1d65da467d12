// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

// Runs `write` with stderr sent to a temporary file and returns what reached it.
template <typename Write>
std::string captureStderr(Write write) {
    FILE* capture = tmpfile();
    if (capture == nullptr) return "<no temporary file>";
    fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    write();
    fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    std::string output;
    rewind(capture);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), capture)) > 0;) output.append(chunk, n);
    fclose(capture);
    return output;
}
