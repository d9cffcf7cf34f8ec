// The capture mod's exports inside the stand-in game over the realistic party: a full export that
// writes and one that finds the party unchanged, a live export that writes (a member moved) and one
// that does not, and the stand-in's own share of a written export, one whole-file write. Each runs
// in a Lua state whose small blocks come from a pool, as the game's own allocator serves the
// thousands of short-lived proxies an export reads, and in one that uses malloc.
//
//   mod_export_bench [--fixture=NAME] [--mod=PATH] [benchmark flags]
//   mod_export_bench [--fixture=NAME] [--mod=PATH] [--hook] --calls=N
//
// With --calls, no benchmark runs: one full export, then N that find the party unchanged, in the
// pooled state, for an instruction count under callgrind (N = 11 less N = 1, over 10, is the cost
// of one unchanged export without the state's set-up).
//
//   mod_export_bench [--fixture=NAME] [--carried-items=N] [--mod=PATH] [--changing]
//                    [--collect-between-exports] [--no-hook] --capture-run=SECONDS
//
// With --capture-run, no benchmark runs either: the game's frames at 60 per second for that much
// game time after a warm-up of 15 s, back to back, with the companion app's flag in place (a full
// export every 5 s, a live one every second) and the stand-in game's debugger line hook on the Lua
// state, as the game sets it while a debugger client is connected. With --changing, a member's hit
// points change before each full export, so that every one writes the document. Prints the worst
// frame's time in the mod (also apart: the worst frame of the exports that wrote), and per full
// export the frames it spans, their time in all (medians and worst) and its page faults; the run's
// first export (in the warm-up) apart. With --collect-between-exports, Lua's collector runs only
// between the timed frames, outside any export: the frames then show the mod's own time without the
// collector's steps. With --no-hook, no debugger client is connected, as most of the time in the
// game.
//
// The documents go into a temporary folder, removed at the end; their sizes are reported as the
// counter "bytes".
//
// The game sets its debugger's line hook on the Lua state while a debugger client is connected,
// which the agent is for a moment every three seconds: the cases marked "/hooked" run with that
// hook set, the worst case. With --hook, the --calls run is hooked too.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <lua.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim_state.h"

namespace {

namespace fs = std::filesystem;
using se_sim::SimState;

std::string fixture_name = "party";
int carried_items = 0;
fs::path mod_path = TALLOWMERE_CAPTURE_MOD;

// Small blocks from free lists by size, the others from free lists by power of two, kept once
// served, as a game's allocator keeps its memory: a block comes back warm, and freeing one costs
// the same at any time (a general-purpose malloc may instead merge its free blocks, or give memory
// back to the system, on whichever free crosses its thresholds).
class LuaPool {
 public:
  LuaPool() = default;
  LuaPool(const LuaPool&) = delete;
  LuaPool& operator=(const LuaPool&) = delete;
  static void* allocate(void* pool, void* block, std::size_t old_size, std::size_t new_size);

 private:
  static constexpr std::size_t GRAIN = 16;
  static constexpr std::size_t CLASSES = 16;  // blocks up to 256 bytes
  static constexpr std::size_t SMALL = GRAIN * CLASSES;
  static constexpr std::size_t CHUNK = 256 * 1024;
  static bool same_class(std::size_t a, std::size_t b);
  void* take(std::size_t size);
  void give(void* block, std::size_t size);

  struct Free {
    Free* next;
  };
  Free* free_[CLASSES] = {};
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = CHUNK;
  std::vector<void*> free_by_power_[64];
  std::vector<std::unique_ptr<char[]>> power_blocks_;
};

bool LuaPool::same_class(std::size_t a, std::size_t b) {
  if (a <= SMALL && b <= SMALL) return (a + GRAIN - 1) / GRAIN == (b + GRAIN - 1) / GRAIN;
  return a > SMALL && b > SMALL && std::bit_width(a - 1) == std::bit_width(b - 1);
}

void* LuaPool::take(std::size_t size) {
  if (size > SMALL) {
    const int cls = std::bit_width(size - 1);
    auto& list = free_by_power_[cls];
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      return block;
    }
    power_blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::size_t{1} << cls));
    return power_blocks_.back().get();
  }
  std::size_t cls = (size + GRAIN - 1) / GRAIN - 1;
  if (Free* f = free_[cls]) {
    free_[cls] = f->next;
    return f;
  }
  std::size_t bytes = (cls + 1) * GRAIN;
  if (chunk_used_ + bytes > CHUNK) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(CHUNK));
    chunk_used_ = 0;
  }
  void* block = chunks_.back().get() + chunk_used_;
  chunk_used_ += bytes;
  return block;
}

void LuaPool::give(void* block, std::size_t size) {
  if (size > SMALL) {
    free_by_power_[std::bit_width(size - 1)].push_back(block);
    return;
  }
  std::size_t cls = (size + GRAIN - 1) / GRAIN - 1;
  auto* f = static_cast<Free*>(block);
  f->next = free_[cls];
  free_[cls] = f;
}

void* LuaPool::allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* pool = static_cast<LuaPool*>(ud);
  // Without a block, Lua passes a type tag as the old size, not a size.
  if (block == nullptr) old_size = 0;
  if (new_size == 0) {
    if (block != nullptr) pool->give(block, old_size);
    return nullptr;
  }
  if (block != nullptr && same_class(old_size, new_size)) return block;
  void* fresh = pool->take(new_size);
  if (block != nullptr) {
    std::memcpy(fresh, block, std::min(old_size, new_size));
    pool->give(block, old_size);
  }
  return fresh;
}

// The mod keeps its functions in locals, reachable as upvalues of the handlers it registered,
// which the stand-in keeps in tables of the registry. Searches depth-first from the registry
// through tables and upvalues for a function upvalue called `name`; pushes it when found.
bool push_mod_function(lua_State* L, const char* name) {
  lua_pushnil(L);
  const int found = lua_gettop(L);
  std::set<const void*> seen;
  // Searches below the value on top of the stack; leaves the stack to the caller.
  std::function<bool(int)> search = [&](int depth) {
    const int at = lua_gettop(L);
    if (depth > 10 || !seen.insert(lua_topointer(L, at)).second) return false;
    auto worth = [&] { return lua_type(L, -1) == LUA_TFUNCTION || lua_type(L, -1) == LUA_TTABLE; };
    if (lua_type(L, at) == LUA_TFUNCTION) {
      for (int i = 1; const char* up = lua_getupvalue(L, at, i); ++i) {
        if (lua_type(L, -1) == LUA_TFUNCTION && std::strcmp(up, name) == 0) {
          lua_copy(L, -1, found);
          return true;
        }
        if (worth() && search(depth + 1)) return true;
        lua_settop(L, at);
      }
      return false;
    }
    lua_pushnil(L);
    while (lua_next(L, at) != 0) {
      if (worth() && search(depth + 1)) return true;
      lua_settop(L, at + 1);  // the key
    }
    return false;
  };
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  bool ok = search(0);
  lua_settop(L, ok ? found : found - 1);
  return ok;
}

// The stand-in game with the mod loaded, its documents in a folder of its own.
class Game {
 public:
  explicit Game(bool pooled, bool hooked = false)
      : dir_(fs::temp_directory_path() /
             ("mod-export-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
    std::string error;
    auto fixture = se_sim::Fixture::load(fixture_name, SE_SIM_FIXTURES_DIR, error, carried_items);
    if (!fixture) throw std::runtime_error(error);
    fs::create_directories(dir_);
    world_ = std::make_unique<se_sim::World>(
        se_sim::World{std::move(*fixture), dir_, se_sim::GameClock(false), se_sim::Faults{},
                      [this](std::string_view line) {
                        printed_ += line;
                        printed_ += '\n';
                      }});
    state_ = pooled ? std::make_unique<SimState>(*world_, LuaPool::allocate, &pool_)
                    : std::make_unique<SimState>(*world_);
    state_->set_line_hook(hooked);
    auto loaded = state_->load_file(mod_path);
    if (!loaded.ok)
      throw std::runtime_error("cannot load " + mod_path.string() + ": " + loaded.text);
  }
  ~Game() {
    state_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  lua_State* lua() { return state_->lua(); }
  SimState& state() { return *state_; }
  const fs::path& dir() const { return dir_; }
  // What the game printed since the last call.
  std::string take_printed() { return std::exchange(printed_, {}); }
  se_sim::World& world() { return *world_; }
  std::uintmax_t size_of(const char* document) {
    std::error_code ec;
    auto n = fs::file_size(dir_ / document, ec);
    return ec ? 0 : n;
  }

  // Sets the first party member's hit points to one of five values by `i`, so that the next full
  // export writes.
  void wound(int i) {
    auto member = world_->fixture.find_id(fixture_name == "party" ? "tav" : "");
    auto& health = world_->fixture.components(member.value_or(0))["Health"];
    if (health.is_object()) health["Hp"] = 20 + i % 5;
  }

  // Moves the first party member by more than the rounding step, so the next live export writes.
  void move(int i) {
    auto member = world_->fixture.find_id(fixture_name == "party" ? "tav" : "");
    auto& translate =
        world_->fixture.components(member.value_or(0))["Transform"]["Transform"]["Translate"];
    auto& t =
        translate.is_object() && translate.contains("$table") ? translate["$table"] : translate;
    if (t.is_array() && !t.empty()) t[0] = 100.0 + i;
  }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  LuaPool pool_;  // outlives the state that allocates from it
  std::unique_ptr<se_sim::World> world_;
  std::unique_ptr<SimState> state_;
  std::string printed_;
};

struct ExportCase {
  const char* name;
  const char* function;  // the mod's function
  bool skip_unchanged;   // its argument
  bool move;             // a member moves before each call
  const char* document;  // what it writes
};

const ExportCase EXPORTS[] = {
    {"full_export/written", "export", false, false, "divod-avuvuviv.json"},
    {"full_export/unchanged", "export", true, false, "divod-avuvuviv.json"},
    {"live_export/written", "exportLive", false, true, "party-live.json"},
    {"live_export/unchanged", "exportLive", false, false, "party-live.json"},
};

void run_export(benchmark::State& state, const ExportCase& c, bool pooled, bool hooked) {
  Game game(pooled, hooked);
  lua_State* L = game.lua();
  if (!push_mod_function(L, c.function)) {
    state.SkipWithError((std::string("the mod has no function ") + c.function).c_str());
    return;
  }
  int fn = luaL_ref(L, LUA_REGISTRYINDEX);
  int i = 0;
  for (auto _ : state) {
    if (c.move) {
      state.PauseTiming();
      game.move(++i);
      state.ResumeTiming();
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
    if (c.skip_unchanged) lua_pushboolean(L, 1);
    if (lua_pcall(L, c.skip_unchanged ? 1 : 0, 0, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(game.size_of(c.document));
}

// Ext.IO.SaveFile of the full document the mod wrote.
void run_file_write(benchmark::State& state, bool pooled) {
  Game game(pooled);
  lua_State* L = game.lua();
  if (!push_mod_function(L, "export") || lua_pcall(L, 0, 0, 0) != LUA_OK) {
    state.SkipWithError("the mod's full export failed");
    return;
  }
  lua_getglobal(L, "Ext");
  lua_getfield(L, -1, "IO");
  lua_getfield(L, -1, "LoadFile");
  lua_pushstring(L, "divod-avuvuviv.json");
  lua_call(L, 1, 1);
  const int content = lua_gettop(L);
  lua_getfield(L, -2, "SaveFile");
  const int save = lua_gettop(L);
  for (auto _ : state) {
    lua_pushvalue(L, save);
    lua_pushstring(L, "divod-avuvuviv.json");
    lua_pushvalue(L, content);
    lua_call(L, 2, 0);
  }
  state.counters["bytes"] = static_cast<double>(game.size_of("divod-avuvuviv.json"));
}

// One full export, then `calls` unchanged ones; 0 when all ran.
int run_calls(int calls, bool hooked) {
  Game game(true, hooked);
  lua_State* L = game.lua();
  if (!push_mod_function(L, "export")) {
    std::fprintf(stderr, "mod_export_bench: the mod has no function export\n");
    return 1;
  }
  for (int i = 0; i <= calls; ++i) {
    lua_pushvalue(L, -1);
    lua_pushboolean(L, i > 0);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      std::fprintf(stderr, "mod_export_bench: %s\n", lua_tostring(L, -1));
      return 1;
    }
  }
  return 0;
}

// The thread's CPU time: on a machine shared with other work, a frame that the scheduler
// interrupts would otherwise be charged to the mod.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Page faults of this thread so far, minor and major: a page the process touches for the first
// time, or one the system took back, costs this machine some 10 microseconds.
long thread_page_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether the mod has a full export under way: its `continueExport` keeps it in `running`. A mod
// without it runs each export within its frame.
bool export_running(lua_State* L, int continue_ref) {
  if (continue_ref == LUA_NOREF) return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, continue_ref);
  bool running = false;
  for (int i = 1; const char* up = lua_getupvalue(L, -1, i); ++i) {
    bool found = std::strcmp(up, "running") == 0;
    if (found) running = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (found) break;
  }
  lua_pop(L, 1);
  return running;
}

// Per full export of a capture run: the frames it spans, their time in all, its worst frame and
// its page faults.
struct ExportSpan {
  bool measured = false;  // begun after the warm-up
  long frames = 0;
  double total_ms = 0;
  double worst_ms = 0;
  long page_faults = 0;
  bool wrote = false;
};

// Game time before the measured run: three full exports, by which the stand-in's heap has grown
// to what an export needs. A page the process touches for the first time costs this machine some
// 10 microseconds, and a game's heap has long been in use.
constexpr double WARM_UP_SECONDS = 15;

struct CaptureRun {
  double seconds = 0;
  // The first member's hit points change every five seconds of game time, so that every full
  // export finds the party changed and writes the document.
  bool changing = false;
  // Lua's collector does not run inside the frames: it is stopped, and whole collections run
  // between the timed frames, outside any export.
  bool collect_between = false;
  // The debugger's line hook is on, as while a debugger client is connected.
  bool hooked = true;
};

int run_capture(const CaptureRun& run) {
  const auto [seconds, changing, collect_between, hooked] = run;
  Game game(true, hooked);
  lua_State* L = game.lua();
  int continue_ref = LUA_NOREF;
  if (push_mod_function(L, "continueExport")) continue_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  {
    std::FILE* flag = std::fopen((game.dir() / "live-sync.flag").c_str(), "wb");
    if (!flag) return 1;
    std::fputs(R"({"v":1,"liveMs":1000,"fullMs":5000})", flag);
    std::fclose(flag);
  }
  if (collect_between) lua_gc(L, LUA_GCSTOP, 0);
  const double dt = 1.0 / 60;
  const long warm_up_frames = static_cast<long>(WARM_UP_SECONDS * 60);
  const long frames = warm_up_frames + static_cast<long>(seconds * 60);
  // CAPTURE_TRACE=MS prints every frame longer than MS (1 when not a number) with its page faults
  // and what it printed.
  const char* trace_env = std::getenv("CAPTURE_TRACE");
  const bool trace = trace_env != nullptr;
  const double trace_ms = trace && std::atof(trace_env) > 0 ? std::atof(trace_env) : 1.0;
  // Frames outside any full export: the flag check and the live export.
  double worst_outside = 0;
  std::vector<ExportSpan> exports;
  bool in_export = false;
  game.take_printed();
  for (long f = 0; f < frames; ++f) {
    if (changing && f % 300 == 150) game.wound(static_cast<int>(f / 300));
    const long faults_before = thread_page_faults();
    double start = thread_cpu_ms();
    game.state().tick(dt);
    double ms = thread_cpu_ms() - start;
    const long faults = thread_page_faults() - faults_before;
    std::string printed = game.take_printed();
    bool wrote = printed.find("wrote divod-avuvuviv.json") != std::string::npos;
    if (printed.find("party entities via") != std::string::npos) {
      in_export = true;
      exports.emplace_back().measured = f >= warm_up_frames;
    }
    if (trace && ms > trace_ms) {
      std::fprintf(stderr, "frame %ld: %.3f ms, %ld page faults (export frame %ld)%s\n%s", f, ms,
                   faults, in_export ? exports.back().frames + 1 : 0, wrote ? " wrote" : "",
                   printed.c_str());
    }
    // Outside the timed frames: a whole collection once a second between exports (the live
    // export's garbage), and one as soon as an export has ended.
    if (collect_between && !in_export && f % 60 == 30) lua_gc(L, LUA_GCCOLLECT, 0);
    if (!in_export) {
      if (f >= warm_up_frames) worst_outside = std::max(worst_outside, ms);
      continue;
    }
    ExportSpan& span = exports.back();
    ++span.frames;
    span.total_ms += ms;
    span.worst_ms = std::max(span.worst_ms, ms);
    span.page_faults += faults;
    span.wrote = span.wrote || wrote;
    if (!export_running(L, continue_ref)) {
      in_export = false;
      if (collect_between) lua_gc(L, LUA_GCCOLLECT, 0);
    }
  }
  if (in_export) exports.pop_back();  // cut off by the end of the run
  if (trace) {
    for (const auto& e : exports)
      std::fprintf(stderr,
                   "export: %ld frames, %.3f ms, worst frame %.3f ms, %ld page faults%s%s\n",
                   e.frames, e.total_ms, e.worst_ms, e.page_faults, e.wrote ? ", wrote" : "",
                   e.measured ? "" : " (warm-up)");
  }
  const long measured = static_cast<long>(std::ranges::count_if(exports, &ExportSpan::measured));
  if (game.state().escaped_errors() != 0 || measured < 1) {
    std::fprintf(stderr, "mod_export_bench: no full export measured, or errors escaped\n");
    return 1;
  }
  // The first export is reported apart: it is the first to need the memory a document takes, as
  // an export after the game's start is.
  const ExportSpan first = exports.front();
  std::vector<double> spans, totals, faults;
  double worst = worst_outside, worst_writing = 0;
  long max_frames = 0;
  std::size_t writes = 0;
  for (const auto& e : exports) {
    if (!e.measured) continue;
    spans.push_back(static_cast<double>(e.frames));
    totals.push_back(e.total_ms);
    faults.push_back(static_cast<double>(e.page_faults));
    worst = std::max(worst, e.worst_ms);
    max_frames = std::max(max_frames, e.frames);
    if (e.wrote) {
      ++writes;
      worst_writing = std::max(worst_writing, e.worst_ms);
    }
  }
  std::printf(
      "capture run: fixture=%s carried_items=%d changing=%d collect_between=%d hooked=%d "
      "seconds=%g exports=%ld writes=%zu worst_frame_ms=%.3f worst_frame_of_writing_export_ms=%.3f "
      "frames_per_export=%g max_frames_per_export=%ld export_total_ms=%.3f "
      "max_export_total_ms=%.3f page_faults_per_export=%g first_export_worst_frame_ms=%.3f "
      "first_export_frames=%ld first_export_total_ms=%.3f\n",
      fixture_name.c_str(), carried_items, changing ? 1 : 0, collect_between ? 1 : 0,
      hooked ? 1 : 0, seconds, measured, writes, worst, worst_writing, median_of(spans), max_frames,
      median_of(totals), *std::max_element(totals.begin(), totals.end()), median_of(faults),
      first.worst_ms, first.frames, first.total_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int calls = -1;
  bool hook = false;
  CaptureRun capture;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--fixture=")) {
      fixture_name = a.substr(10);
    } else if (a.starts_with("--mod=")) {
      mod_path = a.substr(6);
    } else if (a == "--hook") {
      hook = true;
    } else if (a.starts_with("--calls=")) {
      calls = std::atoi(argv[i] + 8);
    } else if (a.starts_with("--carried-items=")) {
      carried_items = std::atoi(argv[i] + 16);
    } else if (a == "--changing") {
      capture.changing = true;
    } else if (a == "--collect-between-exports") {
      capture.collect_between = true;
    } else if (a == "--no-hook") {
      capture.hooked = false;
    } else if (a.starts_with("--capture-run=")) {
      capture.seconds = std::atof(argv[i] + 14);
    } else {
      std::fprintf(stderr, "mod_export_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (calls >= 0) return run_calls(calls, hook);
  if (capture.seconds > 0) return run_capture(capture);
  for (bool pooled : {true, false}) {
    std::string allocator = pooled ? "/pool" : "/malloc";
    for (const auto& c : EXPORTS) {
      benchmark::RegisterBenchmark((c.name + allocator).c_str(), run_export, c, pooled, false)
          ->Unit(benchmark::kMillisecond);
    }
    // The full export while a debugger client is connected: written, and unchanged.
    for (const auto& c : std::span(EXPORTS).first(2)) {
      benchmark::RegisterBenchmark((c.name + allocator + "/hooked").c_str(), run_export, c, pooled,
                                   true)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("file_write" + allocator).c_str(), run_file_write, pooled)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
