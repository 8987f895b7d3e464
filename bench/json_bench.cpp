// The strict JSON reader over one array of many objects: the cost of each
// object must not grow with the array.

#include <string>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

namespace {

using namespace zelmorant;

std::string array_of_objects(std::int64_t count) {
    std::string text = "[";
    for (std::int64_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += i % 2 ? "{}" : R"({"id":)" + std::to_string(i) + R"(,"name":"x"})";
    }
    return text + "]";
}

void BM_StrictParseArrayOfObjects(benchmark::State& state) {
    const std::string text = array_of_objects(state.range(0));
    for (auto _ : state) {
        auto r = json::parse(text);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["per_object"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StrictParseArrayOfObjects)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
