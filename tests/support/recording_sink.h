// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stddef.h>

// A test double for the camera debug-log sink. Linking recording_sink.cpp into a test
// executable defines its own log_dbg_print, which the dynamic linker binds ahead of the
// stand-in sink's, so the library under test calls it exactly as it calls the real sink.
//
// It records per thread and never allocates, so it neither serialises the threads that call
// the library nor disturbs an allocation count.

constexpr size_t kRecordedLineCapacity = 1024;

struct SinkCall {
    const char* tag;
    int level;
    // Copy of the format, cut to the buffer; the line below is recorded only when the
    // format is exactly "%s", the one way the library may hand its line over.
    char format[32];
    bool formatIsPlainString;
    // Line bytes as read up to the line buffer's size; a line that is not terminated within
    // that size is recorded as lineTerminated == false.
    char line[kRecordedLineCapacity];
    size_t lineLength;
    bool lineTerminated;
    // Whether every byte from the terminator to the end of the 1024-byte buffer is zero, as
    // the library's clear leaves it. The line points at the start of the library's buffer,
    // so reading the buffer whole stays in bounds.
    bool restOfBufferZeroed;
};

struct SinkRecord {
    unsigned long callCount;  // sink calls made on this thread so far
    SinkCall lastCall;
};

// The calling thread's record.
const SinkRecord& recordedSinkCalls();
