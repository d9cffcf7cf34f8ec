// Cost of one discovery step (process list refresh, game lookup, Script Extender folder check) on
// this machine. The sync worker runs one every 2 s, so 1 % of a core allows 20 ms of CPU per step.
// bench/discovery_wine.sh runs it with and without the game running under Wine.
#include <benchmark/benchmark.h>

#include "core/bridge/discovery.h"

namespace {

void BM_DiscoveryStep(benchmark::State& state) {
  tallowmere::ProcessTable table;
  std::size_t processes = 0;
  bool game = false;
  for (auto _ : state) {
    auto found = tallowmere::discover(table, "");
    benchmark::DoNotOptimize(found);
    processes = table.processes().size();
    game = found.game_detected;
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["game"] = game ? 1 : 0;
}
BENCHMARK(BM_DiscoveryStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
