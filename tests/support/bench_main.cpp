// Google Benchmark main of every benchmark driver: refuses to run outside an
// isolated network namespace.
#include <benchmark/benchmark.h>

#include "net_guard.hpp"

int main(int argc, char** argv) {
    tovi_test::require_isolated_network(argv[0]);
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
