// One Lua state of the stand-in game: the Script Extender's `Ext` API over a fixture, the events
// it fires, its timers and console commands. A level load tears the state down and makes a new
// one; the world (fixture, data folder, clock, faults) outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fixture.h"

struct lua_State;

namespace se_sim {

// Faults the tests switch on to see the mod cope with a Script Extender that lacks something.
struct Faults {
  bool no_tick = false;       // the game has no Tick event
  bool no_timer = false;      // Ext.Timer.WaitFor raises
  bool no_console = false;    // Ext.RegisterConsoleCommand raises
  bool clock_raises = false;  // Ext.Utils.MonotonicTime raises
  bool save_raises = false;   // Ext.IO.SaveFile raises
  bool save_fails = false;    // Ext.IO.SaveFile returns false and writes nothing
  bool load_raises = false;   // Ext.IO.LoadFile raises

  struct Switch {
    const char* name;
    bool Faults::*flag;
  };
  static constexpr Switch SWITCHES[] = {
      {"no-tick", &Faults::no_tick},         {"no-timer", &Faults::no_timer},
      {"no-console", &Faults::no_console},   {"clock-raises", &Faults::clock_raises},
      {"save-raises", &Faults::save_raises}, {"save-fails", &Faults::save_fails},
      {"load-raises", &Faults::load_raises}};
  // False for a name that is no fault.
  bool set(std::string_view name, bool on);
};

// The game clock: real milliseconds since start, or a virtual one that frames advance.
class GameClock {
 public:
  explicit GameClock(bool virtual_time) : virtual_(virtual_time) {}
  double now_ms() const;
  void advance(double ms) { virtual_ms_ += ms; }
  bool is_virtual() const { return virtual_; }

 private:
  bool virtual_;
  double virtual_ms_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct World {
  Fixture fixture;
  std::filesystem::path data_dir;
  GameClock clock;
  Faults faults;
  std::function<void(std::string_view)> print;  // one console line
  bool trace_io = false;  // print a line for every file the Lua state reads or writes
  // With the virtual clock, Ext.Timer.MicrosecTime also moves on by this much at every read of
  // an engine object, so that work inside one frame takes time that a test can predict.
  double microsec_per_read = 0;
  std::uint64_t engine_reads = 0;  // reads of engine objects so far
};

struct EvalResult {
  bool ok = false;
  std::string text;  // the first result through tostring, or the error text
};

// The allocator of a Lua state (lua_Alloc).
using LuaAllocator = void* (*)(void* ud, void* block, std::size_t old_size, std::size_t new_size);

class SimState {
 public:
  // The state allocates through `allocator` when one is given, else through malloc.
  explicit SimState(World& world, LuaAllocator allocator = nullptr, void* allocator_data = nullptr);
  ~SimState();
  SimState(const SimState&) = delete;
  SimState& operator=(const SimState&) = delete;

  // Runs a Lua chunk in this state, as the debugger and the console do.
  EvalResult evaluate(std::string_view chunk, const std::string& chunk_name = "=eval");
  EvalResult load_file(const std::filesystem::path& path);

  // One game frame: the tick event with `delta_seconds` (none: the event lacks DeltaTime), then
  // the timers that fell due.
  void tick(std::optional<double> delta_seconds);
  // Runs a registered console command (the line without its "!"); false when there is none of
  // that name.
  bool console(const std::string& line);

  // The Script Extender's debugger hook on every line of Lua, as the game sets it while a
  // debugger client is connected.
  void set_line_hook(bool on);
  // Whether the Lua state has the hook set, as Lua itself reports it.
  bool line_hook() const;

  // Errors raised by handlers that the game would have caught and printed.
  std::size_t escaped_errors() const { return escaped_errors_; }

  lua_State* lua() const { return L_; }
  World& world() { return world_; }
  const std::string* intern(const std::string& s) { return &*names_.insert(s).first; }

  // Registry references of the engine objects' metatables, one per kind.
  int metatable_ref(int kind) const { return metatables_[kind]; }
  void set_metatable_ref(int kind, int ref) { metatables_[kind] = ref; }

  // Used by the API functions.
  void report(const std::string& where, const std::string& error);
  int subscribe(const std::string& event, int fn_index);
  int add_timer(double delay_ms, int fn_index);
  void register_command(const std::string& name, int fn_index);

 private:
  void install_sandbox();
  void install_api();
  void fire(const std::string& event, const std::function<void()>& push_event);

  World& world_;
  lua_State* L_ = nullptr;
  std::unordered_set<std::string> names_;
  std::size_t escaped_errors_ = 0;
  int next_subscription_ = 1;
  int next_timer_ = 1;
  std::multimap<double, int> timers_;  // due time → timer id
  int metatables_[16] = {};
};

// The state that owns `L` (set when the state is made).
SimState& state_of(lua_State* L);

}  // namespace se_sim
