// The main of every benchmark program: the station's own allocator
// settings first, so that time and memory figures are the station's.

#include <benchmark/benchmark.h>

#include "common/allocator.hpp"

int main(int argc, char** argv) {
    zelmorant::configure_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
