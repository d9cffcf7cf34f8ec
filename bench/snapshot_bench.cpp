// The sync worker's snapshot path on a 5 MB party document: read the file, take its SHA-256 digest,
// gzip it at level 6. Reported as bytes per second of the raw document.
//
//   snapshot_bench [--document=PATH] [benchmark flags]
//
// --document names the file to use; it is generated there when absent, so a script can time other
// tools on the same bytes (bench/snapshot_vs_gzip.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/net/digest.h"
#include "core/net/gzip.h"
#include "core/sync/sync_worker.h"
#include "protocol/fs.h"
#include "protocol/json.h"

namespace {

using tallowmere::Json;
namespace fs = std::filesystem;

// A lower bound, not the exact size: make_document stops at the first whole member that reaches
// it, so the file comes out somewhat larger. The benchmarks report the size they actually read,
// not this constant.
constexpr std::size_t DOCUMENT_SIZE = 5'000'000;

// Empty until main stores the --document value or document() fills in the default. The benchmarks
// reach the file through document(), so they all time the same bytes.
fs::path document_path;

// Draws 32 hex digits from the caller's generator, which moves on with each one: adding or
// dropping a call changes every random value after it.
std::string uuid(std::mt19937& rng) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 36; ++i) {
    out += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[rng() % 16];
  }
  return out;
}

// A party snapshot in the shape the capture mod writes: members with abilities, resources,
// spells and a long inventory, numbers and names mixed, pretty-printed.
std::string make_document(std::size_t at_least) {
  // A fixed seed, with plain remainders instead of the standard distributions, whose results
  // differ between libraries, keeps the generated values the same from run to run.
  std::mt19937 rng(20261215);
  const char* names[] = {"Tav", "Shadowheart", "Astarion", "Gale", "Lae'zel", "Karlach", "Wyll"};
  const char* items[] = {"Potion of Healing",
                         "Scroll of Revivify",
                         "Longsword +1",
                         "Camp Supplies",
                         "Soap",
                         "Arrow of Fire",
                         "Torch",
                         "Owlbear Egg",
                         "Gold Ring"};
  const char* rarities[] = {"Common", "Uncommon", "Rare", "VeryRare", "Legendary"};
  const char* spells[] = {"Guidance",      "Healing Word", "Bless",        "Shield",
                          "Magic Missile", "Fireball",     "Counterspell", "Spirit Guardians"};
  Json doc{{"schema", 2},
           {"trigger", "Manual"},
           {"save", {{"name", "Live sync"}}},
           {"meta",
            {{"gameVersion", "4.1.1.6072089"}, {"extenderVersion", "22"}, {"mods", Json::array()}}},
           {"environment", {{"region", "WLD_Main_A"}, {"regionId", uuid(rng)}}},
           {"party", {{"members", Json::array()}}},
           {"quests", Json::array()},
           {"decisions", Json::array()}};
  Json& members = doc["party"]["members"];
  std::size_t size = 0;
  // The size is checked only between members, so there is at least one. Names repeat from the
  // eighth member on (m = 7 is "Tav" again), but each member draws its own uuid.
  for (int m = 0; size < at_least; ++m) {
    Json member{
        {"name", names[m % 7]},        {"uuid", uuid(rng)},
        {"level", 1 + rng() % 12},     {"hp", {{"current", rng() % 90}, {"max", 90}, {"temp", 0}}},
        {"abilities", Json::object()}, {"spells", Json::array()},
        {"inventory", Json::array()}};
    for (const char* a :
         {"Strength", "Dexterity", "Constitution", "Intelligence", "Wisdom", "Charisma"}) {
      // The cast must come before the subtraction: rng() is unsigned, so a remainder of 0 less 2
      // would wrap to a huge number instead of -2. The range is -2 to 4, drawn independently of
      // the score.
      member["abilities"][a] = {{"score", 8 + rng() % 10}, {"modifier", int(rng() % 7) - 2}};
    }
    for (int s = 0; s < 60; ++s) {
      // The suffix keeps the ids distinct although the names repeat every eight: s = 0 gives
      // "Guidance_0", s = 8 "Guidance_8".
      member["spells"].push_back({{"id", std::string(spells[s % 8]) + "_" + std::to_string(s)},
                                  {"level", s % 6},
                                  {"source", "Class"},
                                  {"prepared", s % 3 == 0}});
    }
    for (int i = 0; i < 400; ++i) {
      member["inventory"].push_back({{"uuid", uuid(rng)},
                                     {"name", items[rng() % 9]},
                                     {"rarity", rarities[rng() % 5]},
                                     {"count", 1 + rng() % 20},
                                     {"weight", (rng() % 1000) / 100.0},
                                     {"value", rng() % 500},
                                     {"equipped", i < 8}});
    }
    members.push_back(std::move(member));
    // Measured with the same indent as the returned text, as the indentation counts towards the
    // size. Each pass serializes the whole document again, a cost that stays out of the timings
    // because main generates the file first.
    size = doc.dump(2).size();
  }
  return doc.dump(2);
}

const fs::path& document() {
  if (document_path.empty())
    document_path = fs::temp_directory_path() / "tallowmere-snapshot-bench.json";
  // An existing file is used as it is, whatever its size or content. After a change to
  // make_document, delete the old file or name a new one to time the new document.
  if (!fs::exists(document_path)) {
    auto written = tallowmere::write_file_atomic(document_path, make_document(DOCUMENT_SIZE));
    if (!written) {
      std::fprintf(stderr, "cannot write %s: %s\n", document_path.c_str(), written.error().c_str());
      std::exit(1);
    }
  }
  return document_path;
}

std::string read_document() {
  auto bytes = tallowmere::read_file(document(), tallowmere::MAX_SNAPSHOT_BYTES);
  if (!bytes) {
    std::fprintf(stderr, "cannot read the document: %s\n", bytes.error().c_str());
    std::exit(1);
  }
  return std::move(bytes).value();
}

// As the sync worker does it: the file read into the buffer kept from the last cycle, then its
// digest and its compression side by side.
void BM_SnapshotPath(benchmark::State& state) {
  const fs::path& path = document();
  std::string bytes;
  std::size_t compressed = 0;
  for (auto _ : state) {
    auto read = tallowmere::read_file_into(path, tallowmere::MAX_SNAPSHOT_BYTES, bytes);
    if (!read) state.SkipWithError(read.error().c_str());
    auto snapshot = tallowmere::prepare_snapshot(bytes);
    benchmark::DoNotOptimize(snapshot.digest);
    benchmark::DoNotOptimize(snapshot.gzip_body.data());
    compressed = snapshot.gzip_body.size();
  }
  // Taken after the loop, since the buffer is empty until the first read.
  const std::size_t size = bytes.size();
  // The rate counts raw bytes: 10 iterations over 5,000,000 bytes count as 50,000,000, however
  // small the gzip output is.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["document_bytes"] = static_cast<double>(size);
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
}
// Wall-clock time, because the default CPU time covers only the benchmark's own thread and would
// miss work done side by side on another.
BENCHMARK(BM_SnapshotPath)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unlike BM_SnapshotPath, this gets a new string in each iteration, so allocating and freeing it
// is part of the time.
void BM_ReadFile(benchmark::State& state) {
  const fs::path& path = document();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = tallowmere::read_file(path, tallowmere::MAX_SNAPSHOT_BYTES);
    benchmark::DoNotOptimize(bytes->data());
    size = bytes->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// The document is read before the loop, so only the hashing of bytes already in memory is timed.
void BM_Sha256(benchmark::State& state) {
  const std::string bytes = read_document();
  for (auto _ : state) benchmark::DoNotOptimize(tallowmere::sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_Gzip(benchmark::State& state) {
  const std::string bytes = read_document();
  // The compressed temporary lives until the end of the full expression, so the pointer is valid
  // while DoNotOptimize uses it, and freeing the output is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(tallowmere::gzip_compress(bytes).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Take out our own flag before Google Benchmark sees the rest.
  int kept = 1;
  // Compacts argv in place: kept never passes i, so no unread argument is overwritten. With "prog
  // --document=/x --foo", "--foo" moves to index 1 and argc becomes 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--document=", 11) == 0) {
      // 11 is the length of "--document=". If the flag is repeated the last one wins, and an empty
      // value leaves the default path in force.
      document_path = argv[i] + 11;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the library's own flags by now, so anything left, such as a misspelt
  // option, ends the run before a document is generated.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  document();  // generated before any timing starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
