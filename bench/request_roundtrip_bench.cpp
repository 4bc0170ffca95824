// The segment task's own cost before the model: decode a 10 MB activity log and write it
// back out as the prompt's JSON text.

#include <string>

#include <benchmark/benchmark.h>

#include "frame/request.h"
#include "platform/json_serialization.h"

namespace {

std::string activityLog(std::size_t bytes) {
    std::string log = R"({"task":"segment","events":[)";
    const std::string event =
        R"({"t":"0:12:05","app":"Xcode","title":"main.swift \u2014 Kestrive/Sources","seconds":12.5,"focused":true},)";
    while (log.size() < bytes) log += event;
    log.back() = ']';
    return log + '}';
}

void decodeAndWrite(benchmark::State& state) {
    const auto log = activityLog(10'000'000);
    for (auto _ : state) {
        auto request = kestrive::decodeRequest(log);
        auto text = kestrive::platform::jsonData(*request);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(log.size()));
}
BENCHMARK(decodeAndWrite)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
