// SPDX-License-Identifier: Apache-2.0
// Per-call cost of the custom log manager beside the floor of its own primitives and beside
// peer loggers, over a range of (label, message) lengths, and its scaling over threads.

#include <stdio.h>

#include <string>
#include <thread>

#include "CustomLogManager.h"
#include "benchmark/benchmark.h"
#include "floor.h"

#ifdef ZORCAM_BENCH_LIBLOG
#include <android/log.h>
#endif
#ifdef ZORCAM_BENCH_SPDLOG
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// One input shape: the label's and the message's length in bytes.
struct Input {
    explicit Input(const benchmark::State& state)
        : label(static_cast<size_t>(state.range(0)), 'L'),
          message(static_cast<size_t>(state.range(1)), 'm') {}
    std::string label;
    std::string message;
};

void inputShapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"label", "message"});
    for (const auto& [label, message] :
         {std::pair<int, int>{4, 4}, {16, 64}, {16, 500}, {8, 1020}, {8, 4096}, {8, 1 << 20}}) {
        benchmark->Args({label, message});
    }
}

void countCalls(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The library, called through the built .so as a caller does.
void BM_Library(benchmark::State& state) {
    const Input input(state);
    for (auto _ : state) {
        ZIZuz::CustomLogManager::onLogDetailsWarning(input.label.c_str(), input.message.c_str(),
                                                     "BenchTag");
    }
    countCalls(state);
}
BENCHMARK(BM_Library)->Apply(inputShapes);

// The floor: the same clear and two snprintf inline, no sink.
void BM_Floor(benchmark::State& state) {
    const Input input(state);
    for (auto _ : state) composeFloorLineLibcClear(input.label.c_str(), input.message.c_str());
    countCalls(state);
}
BENCHMARK(BM_Floor)->Apply(inputShapes);

// The floor again, with the clear left to the compiler: what -fno-builtin-memset saves.
void BM_FloorInlineClear(benchmark::State& state) {
    const Input input(state);
    for (auto _ : state) composeFloorLineInlineClear(input.label.c_str(), input.message.c_str());
    countCalls(state);
}
BENCHMARK(BM_FloorInlineClear)->Apply(inputShapes);

// Peer: what a single-pass logger formats, one snprintf of "[%s] %s".
void BM_PeerSinglePassSnprintf(benchmark::State& state) {
    const Input input(state);
    for (auto _ : state) {
        char line[1024];
        snprintf(line, sizeof(line), "[%s] %s", input.label.c_str(), input.message.c_str());
        benchmark::DoNotOptimize(line);
    }
    countCalls(state);
}
BENCHMARK(BM_PeerSinglePassSnprintf)->Apply(inputShapes);

#ifdef ZORCAM_BENCH_LIBLOG
void discardLiblogMessage(const struct __android_logger_data*, const char* message) {
    benchmark::DoNotOptimize(*message);
}

// Peer: Android's liblog formatting "[%s] %s", its output dropped by a logger that does nothing.
void BM_PeerLiblog(benchmark::State& state) {
    const Input input(state);
    __android_log_set_logger(&discardLiblogMessage);
    for (auto _ : state) {
        __android_log_print(ANDROID_LOG_WARN, "BenchTag", "[%s] %s", input.label.c_str(),
                            input.message.c_str());
    }
    __android_log_set_logger(&__android_log_stderr_logger);
    countCalls(state);
}
BENCHMARK(BM_PeerLiblog)->Apply(inputShapes);
#endif

#ifdef ZORCAM_BENCH_SPDLOG
// Peer: spdlog formatting "[{}] {}" into a null sink.
void BM_PeerSpdlog(benchmark::State& state) {
    const Input input(state);
    spdlog::logger logger("bench", std::make_shared<spdlog::sinks::null_sink_st>());
    for (auto _ : state) logger.warn("[{}] {}", input.label, input.message);
    countCalls(state);
}
BENCHMARK(BM_PeerSpdlog)->Apply(inputShapes);
#endif

// Thread scaling: the library from 1, 2, 4, ... threads up to the machine's cores. Compare
// items_per_second with N times the one-thread figure, and with N independent processes
// (bench/thread_scaling.sh).
void BM_LibraryThreads(benchmark::State& state) {
    const std::string label(16, 'L');
    const std::string message(64, 'm');
    for (auto _ : state) {
        ZIZuz::CustomLogManager::onLogDetailsWarning(label.c_str(), message.c_str(), "BenchTag");
    }
    countCalls(state);
}
BENCHMARK(BM_LibraryThreads)
        ->ThreadRange(1, static_cast<int>(std::thread::hardware_concurrency()))
        ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
