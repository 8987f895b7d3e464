// The CPU one key read costs the station, all of its threads counted (the
// D-Bus worker's included): a read through the real Secret Service of a
// private session (run under tests/support/with-keyring), blocking and
// through the asynchronous form with its hand-offs to the key-store worker,
// and the command public key that every sync pass reads.

#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "cloud/command_crypto/command_crypto.hpp"
#include "common/runtime.hpp"
#include "credentials/credentials.hpp"

namespace {

using namespace zelmorant;

constexpr const char* kAccount = "station:bench-key-read";

runtime::Runtime& bench_runtime() {
    static runtime::Runtime rt(4);
    return rt;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reports the process's CPU per iteration, in microseconds.
class CpuPerIteration {
public:
    explicit CpuPerIteration(benchmark::State& state) : state_(state), start_(process_cpu_seconds()) {}
    ~CpuPerIteration() {
        const double used = process_cpu_seconds() - start_;
        state_.counters["process_cpu_us"] = benchmark::Counter(used * 1e6, benchmark::Counter::kAvgIterations);
    }
    CpuPerIteration(const CpuPerIteration&) = delete;
    CpuPerIteration& operator=(const CpuPerIteration&) = delete;

private:
    benchmark::State& state_;
    double start_;
};

bool stored() {
    static const bool ok = credentials::set_blocking(kAccount, std::string(43, 'k')).has_value();
    return ok;
}

void BM_KeyReadBlocking(benchmark::State& state) {
    if (!stored()) return state.SkipWithError("no key store (run under tests/support/with-keyring)");
    CpuPerIteration cpu(state);
    for (auto _ : state) {
        auto key = credentials::get_blocking(kAccount);
        if (!key) return state.SkipWithError(key.error().chain_text().c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_KeyReadBlocking)->UseRealTime();

void BM_KeyReadAsync(benchmark::State& state) {
    if (!stored()) return state.SkipWithError("no key store (run under tests/support/with-keyring)");
    CpuPerIteration cpu(state);
    for (auto _ : state) {
        auto key = bench_runtime().block_on(credentials::get(kAccount));
        if (!key) return state.SkipWithError(key.error().chain_text().c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_KeyReadAsync)->UseRealTime();

void BM_CommandPublicKey(benchmark::State& state) {
    if (!stored()) return state.SkipWithError("no key store (run under tests/support/with-keyring)");
    CpuPerIteration cpu(state);
    for (auto _ : state) {
        auto key = bench_runtime().block_on(command_crypto::public_key());
        if (!key) return state.SkipWithError(key.error().chain_text().c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_CommandPublicKey)->UseRealTime();

}  // namespace
