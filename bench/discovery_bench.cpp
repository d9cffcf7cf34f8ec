// Cost of one discovery step (process list refresh, game lookup, Script Extender folder check) on
// this machine. The sync worker runs one every 2 s, so 1 % of a core allows 20 ms of CPU per step.
#include <benchmark/benchmark.h>

#include "core/discovery.h"

namespace {

void BM_DiscoveryStep(benchmark::State& state) {
  tallowmere::ProcessTable table;
  std::size_t processes = 0;
  for (auto _ : state) {
    auto found = tallowmere::discover(table, "");
    benchmark::DoNotOptimize(found);
    processes = table.processes().size();
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_DiscoveryStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
