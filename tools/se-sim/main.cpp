// se-sim: the stand-in for Baldur's Gate 3 with its Script Extender. A Lua 5.4 state offers the
// `Ext` functions that the capture mod calls, over a party fixture; a frame loop fires the tick
// event; stdin is the game's console (a line starting with "!" arrives as a chat message, a line
// starting with "/" is a command of the stand-in itself).
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "debugger.h"
#include "game.h"
#include "sim_state.h"

namespace se_sim {
namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    R"(usage: bg3 [options]
  --data-dir DIR     the Script Extender data folder (default: the per-user one)
  --fixture F        party fixture: a JSON file or a name under the fixtures folder (default: party)
  --fps N            frames per second of the frame loop (default 60)
  --frames N         run N frames, then exit
  --virtual-clock    MonotonicTime advances by each frame's DeltaTime; frames run unpaced
  --step-mode        no frame runs unless "/step" asks for it (virtual clock)
  --load FILE        run a Lua file in the state at start, as the injected mod is (repeatable)
  --fault NAME       start with a fault switched on (see "/fault")
  --trace-io         print a line for every file the Lua state reads or writes
  --bench [N]        time N full and live exports of the fixture, print medians and sizes
  --debugger         serve the Script Extender's Lua debugger on 127.0.0.1:9998
  --debugger-port N  the same on port N (0: any free port; the line "listening on" names it)
  --debugger-version V  the protocol version the debugger announces (default 4)
  --ready-delay MS   after a level load, the new Lua state is reported ready MS later
stdin:
  NAME ARGS…         run a console command      !TEXT   a chat message
  /step N [DT]       run N frames with DeltaTime DT seconds ("missing": no DeltaTime)
  /eval CHUNK        evaluate Lua              /load FILE   run a Lua file
  /reset             level load: a new Lua state
  /clock advance MS  move the virtual clock    /fault NAME on|off
  /set ID POINTER JSON, /del ID POINTER        change an entity of the fixture
  /errors            count of errors that reached the game
  /sync              answers "sim: sync"       /quit
faults: no-tick no-timer no-console no-chat clock-raises save-raises save-fails load-raises
)";

struct Options {
  fs::path data_dir;
  std::string fixture = "party";
  double fps = 60;
  long frames = 0;
  bool virtual_clock = false;
  bool step_mode = false;
  std::vector<fs::path> loads;
  std::vector<std::string> faults;
  bool trace_io = false;
  bool bench = false;
  int bench_calls = 500;
  std::optional<DebuggerServer::Options> debugger;
};

fs::path default_data_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data && *data) {
    base = data;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "Larian Studios" / "Baldur's Gate 3" / "Script Extender";
}

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      error = std::string(argv[i]) + " needs a value";
      return nullptr;
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = nullptr;
    if (a == "--data-dir") {
      if (!(v = need(i))) return false;
      o.data_dir = v;
    } else if (a == "--fixture") {
      if (!(v = need(i))) return false;
      o.fixture = v;
    } else if (a == "--fps") {
      if (!(v = need(i))) return false;
      o.fps = std::atof(v);
      if (!(o.fps > 0 && o.fps <= 1000)) {
        error = "--fps must be between 0 and 1000";
        return false;
      }
    } else if (a == "--frames") {
      if (!(v = need(i))) return false;
      o.frames = std::atol(v);
    } else if (a == "--virtual-clock") {
      o.virtual_clock = true;
    } else if (a == "--step-mode") {
      o.step_mode = true;
    } else if (a == "--load") {
      if (!(v = need(i))) return false;
      o.loads.emplace_back(v);
    } else if (a == "--fault") {
      if (!(v = need(i))) return false;
      o.faults.emplace_back(v);
    } else if (a == "--trace-io") {
      o.trace_io = true;
    } else if (a == "--bench") {
      o.bench = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') o.bench_calls = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--debugger") {
      if (!o.debugger) o.debugger.emplace();
    } else if (a == "--debugger-port" || a == "--debugger-version" || a == "--ready-delay") {
      if (!(v = need(i))) return false;
      char* end = nullptr;
      unsigned long long n = std::strtoull(v, &end, 10);
      if (*v < '0' || *v > '9' || *end || (a == "--debugger-port" && n > 65535)) {
        error = a + " needs a number" + (a == "--debugger-port" ? " from 0 to 65535" : "");
        return false;
      }
      if (!o.debugger) o.debugger.emplace();
      if (a == "--debugger-port") o.debugger->port = static_cast<std::uint16_t>(n);
      if (a == "--debugger-version") o.debugger->version = n;
      if (a == "--ready-delay") o.debugger->ready_delay = std::chrono::milliseconds(n);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  if (o.data_dir.empty() && o.bench) {
    // The benchmark writes thousands of documents: never into the player's own folder.
    o.data_dir = fs::temp_directory_path() / ("se-sim-bench-" + std::to_string(::getpid()));
  }
  if (o.data_dir.empty()) o.data_dir = default_data_dir();
  return true;
}

// ---- Benchmark ----------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timing {
  double wall_ms;  // median wall time per call
  double cpu_ms;   // median processor time per call, less disturbed by other load on the machine
};

// Times `calls` calls of the mod function `name`, passing `true` `nargs` times; `before` runs
// untimed before each call.
std::optional<Timing> time_calls(SimState& s, const std::string& name, int nargs, int calls,
                                 const std::function<void(int)>& before) {
  lua_State* L = s.lua();
  std::vector<double> wall, cpu;
  for (int i = 0; i < calls; ++i) {
    if (before) before(i);
    if (!s.push_mod_function(name)) return std::nullopt;
    for (int a = 0; a < nargs; ++a) lua_pushboolean(L, 1);
    std::clock_t c0 = std::clock();
    auto t0 = std::chrono::steady_clock::now();
    int rc = lua_pcall(L, nargs, 0, 0);
    auto t1 = std::chrono::steady_clock::now();
    std::clock_t c1 = std::clock();
    if (rc != LUA_OK) {
      std::fprintf(stderr, "bench: %s failed: %s\n", name.c_str(), lua_tostring(L, -1));
      return std::nullopt;
    }
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back(1000.0 * static_cast<double>(c1 - c0) / CLOCKS_PER_SEC);
  }
  return Timing{median(wall), median(cpu)};
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

int run_bench(World& world, Output& out, const Options& o) {
  SimState state(world);
  fs::path mod = o.loads.empty() ? fs::path(SE_SIM_MOD_PATH) : o.loads.front();
  EvalResult loaded = state.load_file(mod);
  if (!loaded.ok) {
    std::fprintf(stderr, "bench: cannot load %s: %s\n", mod.string().c_str(), loaded.text.c_str());
    return 1;
  }
  out.mute(true);  // the console lines of thousands of exports are not the mod's cost
  auto party = world.fixture.find_id(o.fixture == "party" ? "tav" : "");
  std::size_t mover = party ? *party : 0;
  // Moving one member by more than the rounding step makes every live export write.
  auto move = [&](int i) {
    auto& translate = world.fixture.components(mover)["Transform"]["Transform"]["Translate"];
    auto& t =
        translate.is_object() && translate.contains("$table") ? translate["$table"] : translate;
    if (t.is_array() && !t.empty()) t[0] = 100.0 + i;
  };
  int calls = o.bench_calls;
  auto full = time_calls(state, "export", 0, calls, nullptr);
  auto full_unchanged = time_calls(state, "export", 1, calls, nullptr);
  auto live = time_calls(state, "exportLive", 0, calls * 4, move);
  auto live_unchanged = time_calls(state, "exportLive", 0, calls * 4, nullptr);
  out.mute(false);
  if (!full || !full_unchanged || !live || !live_unchanged) {
    std::fprintf(stderr, "bench: the mod's export functions were not found or failed\n");
    return 1;
  }
  char line[256];
  auto report = [&](const char* what, const Timing& t, int n) {
    std::snprintf(line, sizeof line, "%-24s median %8.4f ms wall, %8.4f ms cpu, %d calls", what,
                  t.wall_ms, t.cpu_ms, n);
    out.line(line);
  };
  report("full export, written", *full, calls);
  report("full export, unchanged", *full_unchanged, calls);
  report("live export, written", *live, calls * 4);
  report("live export, unchanged", *live_unchanged, calls * 4);
  std::snprintf(line, sizeof line, "divod-avuvuviv.json: %ju bytes; party-live.json: %ju bytes",
                file_size_or_zero(world.data_dir / "divod-avuvuviv.json"),
                file_size_or_zero(world.data_dir / "party-live.json"));
  out.line(line);
  // The stand-in's own share of a written export: one whole-file write into the data folder.
  lua_State* L = state.lua();
  std::vector<double> writes;
  for (int i = 0; i < calls; ++i) {
    lua_getglobal(L, "Ext");
    lua_getfield(L, -1, "IO");
    lua_getfield(L, -1, "SaveFile");
    lua_pushstring(L, "divod-avuvuviv.json");
    lua_getfield(L, -3, "LoadFile");
    lua_pushstring(L, "divod-avuvuviv.json");
    lua_call(L, 1, 1);
    auto t0 = std::chrono::steady_clock::now();
    lua_call(L, 2, 0);
    writes.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    lua_pop(L, 2);
  }
  std::snprintf(line, sizeof line, "of which one file write:   median %8.4f ms wall (into %s)",
                median(writes), world.data_dir.string().c_str());
  out.line(line);
  return 0;
}

int run(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    std::fprintf(stderr, "bg3: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  bool bench_dir_given = false;
  for (int i = 1; i < argc; ++i)
    bench_dir_given = bench_dir_given || std::string(argv[i]) == "--data-dir";
  auto fixture = Fixture::load(o.fixture, SE_SIM_FIXTURES_DIR, error);
  if (!fixture) {
    std::fprintf(stderr, "bg3: %s\n", error.c_str());
    return 2;
  }
  std::error_code ec;
  fs::create_directories(o.data_dir, ec);

  Output out;
  World world{std::move(*fixture), o.data_dir, GameClock(o.virtual_clock || o.step_mode), Faults{},
              [&out](std::string_view line) { out.line(line); }};
  world.trace_io = o.trace_io;
  for (const auto& f : o.faults) {
    if (!world.faults.set(f, true)) {
      std::fprintf(stderr, "bg3: unknown fault %s\n", f.c_str());
      return 2;
    }
  }
  if (o.bench) {
    int code = run_bench(world, out, o);
    if (!bench_dir_given) fs::remove_all(o.data_dir, ec);
    return code;
  }

  Game game(world, out, o.fps);
  for (const auto& f : o.loads) game.load(f);

  // The console reader is detached (a blocked read cannot be interrupted portably), so what it
  // shares with the loop is owned jointly.
  auto tasks = std::make_shared<TaskQueue>();
  std::unique_ptr<DebuggerServer> debugger;
  if (o.debugger) {
    debugger = std::make_unique<DebuggerServer>(*o.debugger, tasks, out);
    if (!debugger->start(error)) {
      std::fprintf(stderr, "bg3: %s\n", error.c_str());
      return 2;
    }
    game.on_lua_state = [&debugger](bool made) {
      made ? debugger->lua_state_made() : debugger->lua_state_gone();
    };
  }
  auto input_closed = std::make_shared<std::atomic<bool>>(false);
  std::thread([tasks, input_closed] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      tasks->post([line](Game& g) { g.handle_line(line); });
    }
    *input_closed = true;
    tasks->post([](Game&) {});
  }).detach();

  using Clock = std::chrono::steady_clock;
  if (o.step_mode) {
    while (!game.quit() && !(*input_closed && tasks->empty())) {
      tasks->run(game, std::chrono::milliseconds(100));
    }
    return 0;
  }
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.fps));
  auto last = Clock::now();
  auto next = last;
  long frames = 0;
  while (!game.quit()) {
    tasks->run(game, std::chrono::milliseconds(0));
    double dt = 1.0 / o.fps;
    if (!o.virtual_clock) {
      auto now = Clock::now();
      dt = std::chrono::duration<double>(now - last).count();
      last = now;
    }
    game.frame(dt);
    if (o.frames > 0 && ++frames >= o.frames) break;
    if (!o.virtual_clock) {
      next += period;
      auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }
  return 0;
}

}  // namespace
}  // namespace se_sim

int main(int argc, char** argv) {
  int code = se_sim::run(argc, argv);
  std::fflush(stdout);
  // The console reader may still be blocked in a read; nothing is left to tear down.
  std::_Exit(code);
}
