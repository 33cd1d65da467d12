// SPDX-License-Identifier: Apache-2.0
// Fuzz target for the five operations, called through the built library with the recording
// sink. Input layout: byte 0 picks the operation, bytes 1-2 give the label's length (little
// endian, cut to what is left), then the label's bytes, then the message's. Each string is
// copied into a heap buffer of exactly its size, so reading past its NUL is caught.
//
// The oracle: exactly one sink call, the operation's level, the tag unchanged, the format
// "%s", and the line of expectedLine(label, message).

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "sink_call_check.h"

namespace {

// An exact-size, NUL-terminated copy; the string ends at its first NUL, as a C caller's does.
std::unique_ptr<char[]> exactCopy(const uint8_t* bytes, size_t length) {
    const size_t stringLength = strnlen(reinterpret_cast<const char*>(bytes), length);
    std::unique_ptr<char[]> copy(new char[stringLength + 1]);
    memcpy(copy.get(), bytes, stringLength);
    copy[stringLength] = '\0';
    return copy;
}

[[noreturn]] void oracleFailed(const OperationRow& operation, const char* what) {
    fprintf(stderr, "%s: %s\n", operation.name, what);
    abort();
}

// A bounded run's length in seconds (libFuzzer's -max_total_time), 0 for an unbounded one.
long fuzzSeconds = 0;

// In a bounded run, a line every 10 seconds: libFuzzer's own status lines come only at each
// doubling of the runs, so they thin out as the run goes on. The clock is read once every
// 4096 inputs.
void reportProgress() {
    static unsigned long inputs = 0;
    static time_t start = time(nullptr);
    static time_t lastReport = start;
    if (fuzzSeconds == 0 || ++inputs % 4096 != 0) return;
    const time_t now = time(nullptr);
    if (now - lastReport < 10) return;
    lastReport = now;
    fprintf(stderr, "logmanager_fuzzer: %ld of %ld seconds, %lu inputs\n",
            static_cast<long>(now - start), fuzzSeconds, inputs);
}

}  // namespace

// Called by libFuzzer once, before it starts: a bounded run says first how long it will take.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static const char kTimeOption[] = "-max_total_time=";
    for (int i = 1; i < *argc; ++i) {
        if (strncmp((*argv)[i], kTimeOption, sizeof(kTimeOption) - 1) == 0) {
            fuzzSeconds = strtol((*argv)[i] + sizeof(kTimeOption) - 1, nullptr, 10);
        }
    }
    if (fuzzSeconds > 0) {
        fprintf(stderr, "logmanager_fuzzer: fuzzing for %ld seconds\n", fuzzSeconds);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reportProgress();
    if (size < 3) return 0;
    const OperationRow& operation = kOperations[data[0] % kOperationCount];
    const size_t labelLength = (static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8));
    const uint8_t* rest = data + 3;
    const size_t restLength = size - 3;
    const size_t labelBytes = labelLength < restLength ? labelLength : restLength;

    const auto label = exactCopy(rest, labelBytes);
    const auto message = exactCopy(rest + labelBytes, restLength - labelBytes);
    static const char tag[] = "FuzzTag";

    const Observed observed = callOperation(operation, label.get(), message.get(), tag);

    const std::string mismatch =
            sinkCallMismatch(observed, operation, tag, expectedLine(label.get(), message.get()));
    if (!mismatch.empty()) oracleFailed(operation, mismatch.c_str());
    return 0;
}
