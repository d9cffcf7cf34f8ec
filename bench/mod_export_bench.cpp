// The capture mod's exports inside the stand-in game over the realistic party: a full export that
// writes and one that finds the party unchanged, a live export that writes (a member moved) and one
// that does not, and the stand-in's own share of a written export, one whole-file write. Each runs
// in a Lua state whose small blocks come from a pool, as the game's own allocator serves the
// thousands of short-lived proxies an export reads, and in one that uses malloc.
//
//   mod_export_bench [--fixture=NAME] [--mod=PATH] [benchmark flags]
//   mod_export_bench [--fixture=NAME] [--mod=PATH] --calls=N
//
// With --calls, no benchmark runs: one full export, then N that find the party unchanged, in the
// pooled state, for an instruction count under callgrind (N = 11 less N = 1, over 10, is the cost
// of one unchanged export without the state's set-up).
//
// The documents go into a temporary folder, removed at the end; their sizes are reported as the
// counter "bytes".
//
// The game sets its debugger's line hook on the Lua state while a debugger client is connected,
// which the agent always is: the cases marked "/hooked" run with that hook set, as the mod runs in
// the game beside the agent. With --hook, the --calls run is hooked too.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <lua.hpp>

#include <algorithm>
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
#include <vector>

#include "sim_state.h"

namespace {

namespace fs = std::filesystem;
using se_sim::SimState;

std::string fixture_name = "party";
fs::path mod_path = TALLOWMERE_CAPTURE_MOD;

// Small blocks from free lists by size; larger ones from malloc.
class LuaPool {
 public:
  LuaPool() = default;
  LuaPool(const LuaPool&) = delete;
  LuaPool& operator=(const LuaPool&) = delete;
  static void* allocate(void* pool, void* block, std::size_t old_size, std::size_t new_size);

 private:
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kClasses = 16;  // blocks up to 256 bytes
  static constexpr std::size_t kChunk = 256 * 1024;
  void* take(std::size_t size);
  void give(void* block, std::size_t size);

  struct Free {
    Free* next;
  };
  Free* free_[kClasses] = {};
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = kChunk;
};

void* LuaPool::take(std::size_t size) {
  std::size_t cls = (size + kGrain - 1) / kGrain - 1;
  if (Free* f = free_[cls]) {
    free_[cls] = f->next;
    return f;
  }
  std::size_t bytes = (cls + 1) * kGrain;
  if (chunk_used_ + bytes > kChunk) {
    chunks_.push_back(std::make_unique<char[]>(kChunk));
    chunk_used_ = 0;
  }
  void* block = chunks_.back().get() + chunk_used_;
  chunk_used_ += bytes;
  return block;
}

void LuaPool::give(void* block, std::size_t size) {
  std::size_t cls = (size + kGrain - 1) / kGrain - 1;
  auto* f = static_cast<Free*>(block);
  f->next = free_[cls];
  free_[cls] = f;
}

void* LuaPool::allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto* pool = static_cast<LuaPool*>(ud);
  constexpr std::size_t kSmall = kGrain * kClasses;
  // Without a block, Lua passes a type tag as the old size, not a size.
  if (block == nullptr) old_size = 0;
  if (new_size == 0) {
    if (block == nullptr) return nullptr;
    if (old_size <= kSmall) {
      pool->give(block, old_size);
    } else {
      std::free(block);
    }
    return nullptr;
  }
  if (old_size > kSmall && new_size > kSmall) return std::realloc(block, new_size);
  if (block != nullptr && old_size <= kSmall && new_size <= kSmall &&
      (old_size + kGrain - 1) / kGrain == (new_size + kGrain - 1) / kGrain) {
    return block;
  }
  void* fresh = new_size <= kSmall ? pool->take(new_size) : std::malloc(new_size);
  if (fresh == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(fresh, block, std::min(old_size, new_size));
    if (old_size <= kSmall) {
      pool->give(block, old_size);
    } else {
      std::free(block);
    }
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
    auto fixture = se_sim::Fixture::load(fixture_name, SE_SIM_FIXTURES_DIR, error);
    if (!fixture) throw std::runtime_error(error);
    fs::create_directories(dir_);
    world_ = std::make_unique<se_sim::World>(
        se_sim::World{std::move(*fixture), dir_, se_sim::GameClock(false), se_sim::Faults{},
                      [](std::string_view) {}});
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
  se_sim::World& world() { return *world_; }
  std::uintmax_t size_of(const char* document) {
    std::error_code ec;
    auto n = fs::file_size(dir_ / document, ec);
    return ec ? 0 : n;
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
};

struct ExportCase {
  const char* name;
  const char* function;  // the mod's function
  bool skip_unchanged;   // its argument
  bool move;             // a member moves before each call
  const char* document;  // what it writes
};

const ExportCase kExports[] = {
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int calls = -1;
  bool hook = false;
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
    } else {
      std::fprintf(stderr, "mod_export_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (calls >= 0) return run_calls(calls, hook);
  for (bool pooled : {true, false}) {
    std::string allocator = pooled ? "/pool" : "/malloc";
    for (const auto& c : kExports) {
      benchmark::RegisterBenchmark((c.name + allocator).c_str(), run_export, c, pooled, false)
          ->Unit(benchmark::kMillisecond);
    }
    // The full export with the agent attached: written, and unchanged.
    for (const auto& c : std::span(kExports).first(2)) {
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
