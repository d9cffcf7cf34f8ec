/*
 * Runs a Lua state whose Ext table answers from a fixture World. The constructor stores its own
 * address in the state, so the API functions find their SimState, and through it the World, from
 * the lua_State alone. Lua functions given as event handlers, timer callbacks or console commands
 * live in registry tables, while C++ keeps the counters and due times. The host enters Lua through
 * evaluate, load_file, tick and console, which run code through protected_call. The World's fault
 * switches are read at the moment of a call, so they can change while a script runs.
 */
#include "sim_state.h"

#include <lua.hpp>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lua_json.h"
#include "proxies.h"

// Lua raises errors with longjmp: the API functions below keep C++ objects with destructors in
// inner blocks that end before anything may raise.

namespace se_sim {

namespace {

// These names are keys in Lua's registry. A function stored there is not collected, however long
// the script that passed it has been gone.
constexpr const char* SUBSCRIBERS = "se-sim.subscribers";  // event name → {index → fn}
constexpr const char* TIMERS = "se-sim.timers";            // timer id → fn
constexpr const char* COMMANDS = "se-sim.commands";        // console command → fn
constexpr const char* STRICT = "se-sim.strict";            // metatable of event objects

// Creates the table on first use and leaves it on the stack, so the caller has to pop it or reset
// the top.
int push_registry_table(lua_State* L, const char* name) {
  if (lua_getfield(L, LUA_REGISTRYINDEX, name) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, name);
  }
  return lua_gettop(L);
}

// Lua asks __index for absent keys alone, so fields that are set read normally. luaL_tolstring
// lets the message show a key that is not a text.
int strict_index(lua_State* L) {
  return luaL_error(L, "Property '%s' does not exist on the event", luaL_tolstring(L, 2, nullptr));
}

// Event objects raise on missing properties, as the game's do.
void make_strict(lua_State* L) {
  luaL_getmetatable(L, STRICT);
  lua_setmetatable(L, -2);
}

// Resolves a file name in the data folder; the Script Extender keeps Lua inside it.
bool data_path(lua_State* L, const char* name, std::filesystem::path& out) {
  std::filesystem::path p(name);
  // Joining with an absolute path would drop data_dir altogether, so such a name is refused here.
  if (p.empty() || p.is_absolute()) return false;
  // A ".." part is refused wherever it stands, so "a/../b.json" fails although it would end up in
  // the folder.
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  out = state_of(L).world().data_dir / p;
  return true;
}

// ---- Ext.IO -------------------------------------------------------------------------------

int io_load_file(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  if (state_of(L).world().faults.load_raises) {
    return luaL_error(L, "Ext.IO.LoadFile: could not read %s", name);
  }
  // Kept outside the block so that it outlives the path and the stream, which are gone before the
  // nil is pushed.
  bool found = false;
  {
    std::filesystem::path path;
    std::error_code ec;
    // The error_code form answers false where the other would throw. A refused name, a directory
    // and a missing file therefore all end as nil.
    if (data_path(L, name, path) && std::filesystem::is_regular_file(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        std::string bytes = text.str();
        // Pushed with its length, so zero bytes in the file reach Lua.
        lua_pushlstring(L, bytes.data(), bytes.size());
        found = true;
      }
    }
  }
  if (!found) lua_pushnil(L);
  if (state_of(L).world().trace_io) {
    state_of(L).world().print(std::string("sim: io load ") + name +
                              (found ? " found" : " missing"));
  }
  return 1;
}

int io_save_file(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  std::size_t len = 0;
  const char* content = luaL_checklstring(L, 2, &len);
  World& world = state_of(L).world();
  const Faults& faults = world.faults;
  bool ok = false;
  // Either switch leaves the file untouched. They differ in the answer: save_fails returns false,
  // while save_raises goes on to the error at the end, after the trace line.
  if (!faults.save_raises && !faults.save_fails) {
    std::filesystem::path path;
    if (data_path(L, name, path)) {
      std::error_code ec;
      // Its error is not looked at, because a folder that could not be made shows in the open
      // below.
      std::filesystem::create_directories(path.parent_path(), ec);
      // As the game does: truncate, then write in place. A reader can see the file empty or half
      // written; the answer is true once the file opened, whatever the write did.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      ok = out.is_open();
      out.write(content, static_cast<std::streamsize>(len));
    }
  }
  // Traced once the file is complete, so that a reader woken by the line finds it whole.
  if (world.trace_io) {
    world.print(std::string("sim: io save ") + name + " " + std::to_string(len) +
                (ok ? "" : " failed"));
  }
  // Raised last, when the path and the stream have been destroyed and the trace line is out.
  if (faults.save_raises) return luaL_error(L, "Ext.IO.SaveFile: could not write %s", name);
  lua_pushboolean(L, ok);
  return 1;
}

// ---- Ext.Json -----------------------------------------------------------------------------

int json_parse(lua_State* L) {
  std::size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  // The parser reports by exception, which must not cross into Lua. The text is pushed as a Lua
  // string inside the block and raised after it, once the C++ string and the parsed value are
  // destroyed.
  bool ok = false;
  {
    std::string error;
    try {
      auto value = nlohmann::json::parse(text, text + len);
      push_json(L, value);
      ok = true;
    } catch (const nlohmann::json::exception& e) {
      error = e.what();
    }
    if (!ok) lua_pushfstring(L, "Ext.Json.Parse: invalid JSON: %s", error.c_str());
  }
  if (!ok) return lua_error(L);
  return 1;
}

int json_stringify(lua_State* L) {
  luaL_checkany(L, 1);
  StringifyOptions options;
  if (lua_type(L, 2) == LUA_TTABLE) {
    // A missing option keeps its default, while an explicit false switches Beautify off.
    if (lua_getfield(L, 2, "Beautify") != LUA_TNIL) options.beautify = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (lua_getfield(L, 2, "MaxDepth") == LUA_TNUMBER) {
      options.max_depth = static_cast<int>(lua_tointeger(L, -1));
    }
    lua_pop(L, 1);
  }
  bool ok = false;
  {
    std::string out, error;
    // Success and failure both leave exactly one string on top, the output or the message, so the
    // code after the block needs nothing but the flag.
    ok = stringify(L, 1, options, out, error);
    if (ok) {
      lua_pushlstring(L, out.data(), out.size());
    } else {
      lua_pushfstring(L, "Ext.Json.Stringify: %s", error.c_str());
    }
  }
  if (!ok) return lua_error(L);
  return 1;
}

// ---- Ext.Utils ----------------------------------------------------------------------------

int utils_print(lua_State* L) {
  // Counted before the buffer starts, because a luaL_Buffer may keep a value of its own on the
  // stack.
  int n = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) luaL_addchar(&b, '\t');
    // Pushes the converted text, honouring __tostring, and luaL_addvalue takes it off again, which
    // keeps the stack balanced as the buffer requires.
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  std::size_t len = 0;
  const char* line = lua_tolstring(L, -1, &len);
  state_of(L).world().print(std::string_view(line, len));
  return 0;
}

int utils_monotonic_time(lua_State* L) {
  World& world = state_of(L).world();
  if (world.faults.clock_raises) return luaL_error(L, "MonotonicTime: clock unavailable");
  // Rounded down to whole milliseconds: 1234.9 gives 1234.
  lua_pushinteger(L, static_cast<lua_Integer>(std::floor(world.clock.now_ms())));
  return 1;
}

// Microseconds on a monotonic clock, as a float: the real one, or with the virtual clock its
// time plus the fake cost of the engine reads made so far.
int timer_microsec_time(lua_State* L) {
  World& world = state_of(L).world();
  if (world.faults.clock_raises) return luaL_error(L, "MicrosecTime: clock unavailable");
  double us = 0;
  if (world.clock.is_virtual()) {
    // At 2 ms with 30 reads of 0.5 microseconds each this gives 2000 + 15 = 2015, so a script
    // timing its own reads sees time pass although the virtual clock stands still.
    us = world.clock.now_ms() * 1000 +
         static_cast<double>(world.engine_reads) * world.microsec_per_read;
  } else {
    us = std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
  }
  lua_pushnumber(L, us);
  return 1;
}

// Ext.Utils.LoadString(text [, environment]): the sandbox's `load`, for text chunks only.
int utils_load_string(lua_State* L) {
  std::size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  bool with_env = !lua_isnoneornil(L, 2);
  if (with_env) luaL_checktype(L, 2, LUA_TTABLE);
  // Mode "t" refuses precompiled chunks. A chunk that does not compile gives nil and the message,
  // as Lua's load does, instead of raising.
  if (luaL_loadbufferx(L, text, len, "=LoadString", "t") != LUA_OK) {
    lua_pushnil(L);
    // Puts the nil under the message, so that it is the first result.
    lua_insert(L, -2);
    return 2;
  }
  if (with_env) {
    lua_pushvalue(L, 2);
    lua_setupvalue(L, -2, 1);  // a main chunk's one upvalue is _ENV
  }
  return 1;
}

// The wall clock: local time as "YYYY-MM-DD HH:MM:SS", and whole seconds since 1970.
int timer_clock_time(lua_State* L) {
  // Read from the system even when the virtual clock is in use, and so is ClockEpoch: ticks do not
  // move these two.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  lua_pushstring(L, buf);
  return 1;
}

int timer_clock_epoch(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(std::time(nullptr)));
  return 1;
}

int utils_game_version(lua_State* L) {
  // The fixture's value counts if it has the right kind, a text here and an integer in
  // utils_version; otherwise the built-in default is returned.
  const json& v = state_of(L).world().fixture.section("gameVersion");
  lua_pushstring(L, v.is_string() ? v.get_ref<const std::string&>().c_str() : "v4.1.1.6995620");
  return 1;
}

int utils_version(lua_State* L) {
  const json& v = state_of(L).world().fixture.section("extenderVersion");
  lua_pushinteger(L, v.is_number_integer() ? v.get<lua_Integer>() : 27);
  return 1;
}

// ---- Ext.Entity ---------------------------------------------------------------------------

int entity_get_all_with(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  Fixture& fixture = state_of(L).world().fixture;
  bool known = false;
  {
    std::string component(name);
    // Two cases look alike to a script author but differ here: a known component that no entity
    // carries gives an empty table, an unknown name raises, after the block has destroyed the
    // string.
    known = fixture.is_component_name(component);
    if (known) {
      const auto* carriers = fixture.with_component(component);
      lua_createtable(L, carriers ? static_cast<int>(carriers->size()) : 0, 0);
      lua_Integer n = 0;
      // The conditional yields a vector by value, so the loop walks a copy, empty when there are
      // no carriers.
      for (std::size_t i : carriers ? *carriers : std::vector<std::size_t>{}) {
        push_entity(L, i);
        lua_rawseti(L, -2, ++n);
      }
    }
  }
  if (!known) return luaL_error(L, "GetAllEntitiesWithComponent: unknown component '%s'", name);
  return 1;
}

bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these places. The cast is needed
    // because isxdigit is undefined for negative characters.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Ext.Entity.Get: nil gives nil, an entity itself, a text is a GUID and a number a network id.
int entity_get(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  if (auto index = to_entity(L, 1)) {
    push_entity(L, *index);
    return 1;
  }
  std::optional<std::size_t> index;
  bool bad_guid = false;
  switch (lua_type(L, 1)) {
    case LUA_TNUMBER: {
      // A float is refused even with a whole value: 5 is a network id, 5.0 is not.
      if (!lua_isinteger(L, 1)) return luaL_argerror(L, 1, "network id expected");
      index = state_of(L).world().fixture.find_net_id(lua_tointeger(L, 1));
      break;
    }
    case LUA_TSTRING: {
      // The switch goes by the real type, so the text "42" is taken for a GUID and refused, not
      // converted to a network id.
      std::string uuid(lua_tostring(L, 1));
      bad_guid = !is_guid(uuid);
      if (!bad_guid) index = state_of(L).world().fixture.find_uuid(uuid);
      break;
    }
    default:
      return luaL_argerror(L, 1, "entity, GUID or network id expected");
  }
  // The flag carries the result out of the switch, so that the string there is destroyed before
  // the error. A well-formed GUID that matches no entity gives nil instead.
  if (bad_guid) return luaL_error(L, "Ext.Entity.Get: '%s' is not a GUID", lua_tostring(L, 1));
  if (index) {
    push_entity(L, *index);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// ---- Ext.StaticData, Ext.Stats, Ext.Loca, Ext.Mod -----------------------------------------

int static_data_get(lua_State* L) {
  const char* uuid = luaL_checkstring(L, 1);
  const char* type = luaL_checkstring(L, 2);
  const json& all = state_of(L).world().fixture.section("staticData");
  auto of_type = all.find(type);
  // An unknown type raises, whereas an unknown UUID within a known type gives nil.
  if (of_type == all.end()) return luaL_error(L, "StaticData.Get: unknown type '%s'", type);
  auto record = of_type->find(uuid);
  if (record == of_type->end()) {
    lua_pushnil(L);
    return 1;
  }
  // The class name is the key inside the fixture itself, whose address stays valid as push_node
  // demands.
  push_node(L, *record, &of_type.key());
  return 1;
}

int stats_get(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const json& all = state_of(L).world().fixture.section("stats");
  auto entry = all.find(name);
  if (entry == all.end()) {
    lua_pushnil(L);
    return 1;
  }
  if (entry->is_object() && entry->contains("$raise")) {
    push_node(L, *entry, nullptr);  // raises
    return 1;
  }
  push_stats_entry(L, *entry, &entry.key());
  return 1;
}

int loca_get_translated_string(lua_State* L) {
  const char* handle = luaL_checkstring(L, 1);
  const json& loca = state_of(L).world().fixture.section("loca");
  auto it = loca.find(handle);
  // The fixture's text comes first, then the caller's fallback if it is a real string, then an
  // empty text, so the result is a string in each case.
  if (it != loca.end() && it->is_string()) {
    lua_pushstring(L, it->get_ref<const std::string&>().c_str());
  } else if (lua_type(L, 2) == LUA_TSTRING) {
    lua_pushvalue(L, 2);
  } else {
    lua_pushstring(L, "");
  }
  return 1;
}

int mod_get_load_order(lua_State* L) {
  const json& mods = state_of(L).world().fixture.section("mods");
  lua_newtable(L);
  auto order = mods.find("order");
  if (order != mods.end() && order->is_array()) {
    lua_Integer n = 0;
    for (const auto& uuid : *order) {
      // The counter rises for texts alone, so a skipped entry leaves no hole in the list.
      if (!uuid.is_string()) continue;
      lua_pushstring(L, uuid.get_ref<const std::string&>().c_str());
      lua_rawseti(L, -2, ++n);
    }
  }
  return 1;
}

int mod_get_mod(lua_State* L) {
  const char* uuid = luaL_checkstring(L, 1);
  const json& mods = state_of(L).world().fixture.section("mods");
  auto modules = mods.find("modules");
  if (modules == mods.end()) {
    lua_pushnil(L);
    return 1;
  }
  auto module = modules->find(uuid);
  if (module == modules->end()) {
    lua_pushnil(L);
    return 1;
  }
  // Static because push_node keeps to the address of the name, which has to outlast this call.
  static const std::string cls = "Module";
  push_node(L, *module, &cls);
  return 1;
}

// ---- Events, timers, console --------------------------------------------------------------

bool event_exists(lua_State* L, std::string_view event) {
  return event == "Tick" && !state_of(L).world().faults.no_tick;
}

// Subscribing to an event the game does not have prints a line and gives nil, as the game does.
int event_subscribe(lua_State* L) {
  // The function is argument 2 because Lua calls this as a method, with the event object as
  // argument 1. The event's name comes from the upvalue bound in push_event_object.
  luaL_checktype(L, 2, LUA_TFUNCTION);
  const char* event = lua_tostring(L, lua_upvalueindex(1));
  if (!event_exists(L, event)) {
    state_of(L).world().print(std::string("Attempted to subscribe to nonexistent event: ") + event);
    lua_pushnil(L);
    return 1;
  }
  int index = 0;
  {
    std::string name(event);
    index = state_of(L).subscribe(name, 2);
  }
  lua_pushinteger(L, index);
  return 1;
}

int event_unsubscribe(lua_State* L) {
  lua_Integer index = luaL_checkinteger(L, 2);
  const char* event = lua_tostring(L, lua_upvalueindex(1));
  push_registry_table(L, SUBSCRIBERS);
  if (lua_getfield(L, -1, event) == LUA_TTABLE) {
    // Clearing the slot works from within a handler too, since fire walks its own list of indexes
    // and skips those without a function.
    lua_pushnil(L);
    lua_rawseti(L, -2, index);
  }
  return 0;
}

void push_event_object(lua_State* L, const char* name) {
  lua_newtable(L);
  lua_pushstring(L, name);
  lua_pushcclosure(L, event_subscribe, 1);
  lua_setfield(L, -2, "Subscribe");
  lua_pushstring(L, name);
  lua_pushcclosure(L, event_unsubscribe, 1);
  lua_setfield(L, -2, "Unsubscribe");
  make_strict(L);
}

// Ext.Events.NAME for any name: an event object, whose Subscribe tells whether the game has it.
int events_index(lua_State* L) {
  // The Events table stays empty, so this runs on each access and builds a new object. Nothing is
  // lost by that, as subscriptions live in the registry under the event's name.
  push_event_object(L, luaL_checkstring(L, 2));
  return 1;
}

int timer_wait_for(lua_State* L) {
  lua_Number delay = luaL_checknumber(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  if (state_of(L).world().faults.no_timer) {
    return luaL_error(L, "Ext.Timer is not available in this context");
  }
  lua_pushinteger(L, state_of(L).add_timer(delay, 2));
  return 1;
}

int timer_cancel(lua_State* L) {
  lua_Integer id = luaL_checkinteger(L, 1);
  push_registry_table(L, TIMERS);
  // Removes the function and leaves the entry in timers_; when that falls due, tick finds no
  // function and passes on.
  lua_pushnil(L);
  lua_rawseti(L, -2, id);
  return 0;
}

int register_console_command(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  if (state_of(L).world().faults.no_console) {
    return luaL_error(L, "RegisterConsoleCommand is not available in this context");
  }
  {
    std::string command(name);
    state_of(L).register_command(command, 2);
  }
  return 0;
}

// Expects the parent table on top of the stack and leaves it there with the new table as a field.
void set_functions(lua_State* L, const char* table, std::initializer_list<luaL_Reg> fns) {
  lua_newtable(L);
  for (const auto& fn : fns) {
    lua_pushcfunction(L, fn.func);
    lua_setfield(L, -2, fn.name);
  }
  lua_setfield(L, -2, table);
}

int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  // An error value that is neither string nor number is turned into text here. As the handler runs
  // before the stack unwinds, the traceback still shows the failing calls; level 1 leaves out the
  // handler itself.
  if (msg == nullptr) msg = luaL_tolstring(L, 1, nullptr);
  luaL_traceback(L, L, msg, 1);
  return 1;
}

// Calls the function below `nargs` arguments on top; on error returns the message.
bool protected_call(lua_State* L, int nargs, int nresults, std::string& error) {
  // The handler has to lie below the function. With one argument and a top of 5 the function is at
  // 4; after the insert the handler is at 4, the function at 5 and the argument at 6.
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  int rc = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  if (rc == LUA_OK) return true;
  const char* msg = lua_tostring(L, -1);
  error = msg ? msg : "error object is not a string";
  // After a failure the function, its arguments and the message are all gone; after success the
  // results stand where the function was.
  lua_pop(L, 1);
  return false;
}

// The game's debugger hook runs on every line while a client is connected: it looks whether
// messages for this context wait in its queue and whether a breakpoint sits on the line. The
// stand-in's debugger has no breakpoints and runs its queue on frames, so both checks come out
// empty here, as they mostly do in the game; what counts is that every line pays for them.
struct HookChecks {
  std::atomic<int> queued{0};
  std::unordered_set<std::uint64_t> breakpoints;  // chunk source pointer ^ line
};

HookChecks& hook_checks() {
  // One set of checks for the whole process, shared by all states.
  static HookChecks checks;
  return checks;
}

void debugger_line_hook(lua_State* L, lua_Debug* ar) {
  HookChecks& checks = hook_checks();
  // Nothing is ever queued for the hook here: the stand-in's debugger runs its queue on frames.
  (void)checks.queued.load(std::memory_order_acquire);
  if (checks.breakpoints.empty()) return;
  // For a line event Lua has already filled in currentline; the source has to be asked for.
  lua_getinfo(L, "S", ar);
  auto key =
      reinterpret_cast<std::uintptr_t>(ar->source) ^ static_cast<std::uint64_t>(ar->currentline);
  (void)checks.breakpoints.count(key);
}

}  // namespace

void SimState::set_line_hook(bool on) {
  // Sets the hook on the main thread. Coroutines created later copy it, while existing ones keep
  // what they had.
  lua_sethook(L_, on ? debugger_line_hook : nullptr, on ? LUA_MASKLINE : 0, 0);
}

bool SimState::line_hook() const {
  return lua_gethook(L_) == debugger_line_hook && (lua_gethookmask(L_) & LUA_MASKLINE) != 0;
}

bool Faults::set(std::string_view name, bool on) {
  for (const auto& s : SWITCHES) {
    // Each switch holds a pointer to its member flag, so a name in SWITCHES is enough to make a
    // fault settable. An unknown name changes nothing and gives false.
    if (name == s.name) {
      this->*s.flag = on;
      return true;
    }
  }
  return false;
}

double GameClock::now_ms() const {
  // Virtual time stands still until it is advanced; real time counts from start_ on a clock that
  // does not run backwards.
  if (virtual_) return virtual_ms_;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
      .count();
}

SimState& state_of(lua_State* L) {
  // Lua gives a new coroutine a copy of the main thread's extra space, so this also works when an
  // API function is called from a coroutine.
  return **static_cast<SimState**>(lua_getextraspace(L));
}

SimState::SimState(World& world, LuaAllocator allocator, void* allocator_data) : world_(world) {
  L_ = allocator ? lua_newstate(allocator, allocator_data) : luaL_newstate();
  // Reached by errors outside a protected call. Lua aborts the process once this function returns,
  // so the message is the last thing to come out.
  lua_atpanic(L_, [](lua_State* L) {
    std::fprintf(stderr, "bg3: unprotected Lua error: %s\n", lua_tostring(L, -1));
    return 0;
  });
  *static_cast<SimState**>(lua_getextraspace(L_)) = this;
  if (!table_layout_understood(L_)) {
    std::fprintf(stderr, "bg3: this Lua's tables are not laid out as Lua 5.3's\n");
    std::abort();
  }
  install_sandbox();
  register_proxy_types(L_);
  // make_strict fetches this metatable by name, so it has to be registered before a script touches
  // Ext.Events or the first tick fires.
  luaL_newmetatable(L_, STRICT);
  lua_pushcfunction(L_, strict_index);
  lua_setfield(L_, -2, "__index");
  lua_pop(L_, 1);
  install_api();
}

SimState::~SimState() {
  // Closing runs pending __gc metamethods, which may call API functions. The members still exist
  // at this point, and the World must outlive this object for the same reason.
  lua_close(L_);
}

// The Script Extender's sandbox: base, table, string, math, coroutine and a trimmed debug; no
// utf8, os, io or package library, no way to load code but Ext.Utils.LoadString, and of debug
// only what reports on the running code.
void SimState::install_sandbox() {
  lua_State* L = L_;
  const luaL_Reg libs[] = {{"_G", luaopen_base},
                           {LUA_TABLIBNAME, luaopen_table},
                           {LUA_STRLIBNAME, luaopen_string},
                           {LUA_MATHLIBNAME, luaopen_math},
                           {LUA_COLIBNAME, luaopen_coroutine},
                           {LUA_DBLIBNAME, luaopen_debug}};
  for (const auto& lib : libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  // The base library has just defined loaders as globals; setting a name it did not define to nil
  // does no harm.
  for (const char* name : {"dofile", "loadfile", "load", "loadstring"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  // The full library lies under the new table while the two functions are copied; the new table
  // then takes over the global name and the old one is popped.
  lua_getglobal(L, LUA_DBLIBNAME);
  lua_newtable(L);
  for (const char* name : {"traceback", "getinfo"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, LUA_DBLIBNAME);
  lua_pop(L, 1);
  // Whether getmetatable() reveals anything for the game's objects is not something to rely on:
  // here it reveals nothing.
  lua_pushcfunction(L, [](lua_State* L) {
    luaL_checkany(L, 1);
    if (lua_type(L, 1) == LUA_TUSERDATA || !lua_getmetatable(L, 1)) {
      lua_pushnil(L);
      return 1;
    }
    // Pushes the __metatable field if there is one and nothing otherwise, so the value on top is
    // that field or the metatable itself, as in Lua's own getmetatable.
    luaL_getmetafield(L, 1, "__metatable");
    return 1;
  });
  lua_setglobal(L, "getmetatable");
}

void SimState::install_api() {
  lua_State* L = L_;
  lua_newtable(L);  // Ext
  set_functions(L, "IO", {{"LoadFile", io_load_file}, {"SaveFile", io_save_file}});
  set_functions(L, "Json", {{"Parse", json_parse}, {"Stringify", json_stringify}});
  set_functions(L, "Utils",
                {{"Print", utils_print},
                 {"MonotonicTime", utils_monotonic_time},
                 {"LoadString", utils_load_string},
                 {"GameVersion", utils_game_version},
                 {"Version", utils_version}});
  set_functions(L, "Entity",
                {{"GetAllEntitiesWithComponent", entity_get_all_with}, {"Get", entity_get}});
  set_functions(L, "StaticData", {{"Get", static_data_get}});
  set_functions(L, "Stats", {{"Get", stats_get}});
  set_functions(L, "Loca", {{"GetTranslatedString", loca_get_translated_string}});
  set_functions(L, "Mod", {{"GetLoadOrder", mod_get_load_order}, {"GetMod", mod_get_mod}});
  set_functions(L, "Timer",
                {{"WaitFor", timer_wait_for},
                 {"Cancel", timer_cancel},
                 {"ClockTime", timer_clock_time},
                 {"ClockEpoch", timer_clock_epoch},
                 {"MonotonicTime", utils_monotonic_time},
                 {"MicrosecTime", timer_microsec_time}});
  // The first table becomes Ext.Events, the second its metatable with events_index behind it.
  lua_newtable(L);
  lua_newtable(L);
  lua_pushcfunction(L, events_index);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setfield(L, -2, "Events");
  lua_pushcfunction(L, register_console_command);
  lua_setfield(L, -2, "RegisterConsoleCommand");
  lua_setglobal(L, "Ext");

  lua_pushcfunction(L, utils_print);  // the game's console takes print() too
  lua_setglobal(L, "print");
}

EvalResult SimState::evaluate(std::string_view chunk, const std::string& chunk_name) {
  EvalResult result;
  int top = lua_gettop(L_);
  if (luaL_loadbufferx(L_, chunk.data(), chunk.size(), chunk_name.c_str(), "t") != LUA_OK) {
    // Copied before the stack is reset, since Lua may free the string once nothing refers to it.
    result.text = lua_tostring(L_, -1);
    lua_settop(L_, top);
    return result;
  }
  std::string error;
  // Asks for one result: a chunk that returns nothing yields nil, and further values are dropped.
  if (!protected_call(L_, 0, 1, error)) {
    result.text = error;
    lua_settop(L_, top);
    return result;
  }
  result.ok = true;
  result.text = luaL_tolstring(L_, -1, nullptr);
  lua_settop(L_, top);
  return result;
}

EvalResult SimState::load_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {false, "cannot read " + path.string()};
  std::ostringstream text;
  text << in.rdbuf();
  // The "@" marks the chunk name as a file name, so Lua's messages begin like "init.lua:3:"
  // instead of quoting the source.
  return evaluate(text.str(), "@" + path.filename().string());
}

void SimState::report(const std::string& where, const std::string& error) {
  // Counts errors that Lua code did not catch itself. The callers carry on afterwards, so one
  // failing handler does not stop the rest.
  ++escaped_errors_;
  world_.print("sim: lua error in " + where + ": " + error);
}

int SimState::subscribe(const std::string& event, int fn_index) {
  // Made absolute first, because the pushes below would shift a relative index.
  fn_index = lua_absindex(L_, fn_index);
  push_registry_table(L_, SUBSCRIBERS);
  if (lua_getfield(L_, -1, event.c_str()) != LUA_TTABLE) {
    lua_pop(L_, 1);
    lua_newtable(L_);
    lua_pushvalue(L_, -1);
    // -3 is the subscriber table: the new table lies on top of it twice, and this call uses up one
    // of the two.
    lua_setfield(L_, -3, event.c_str());
  }
  // Indexes rise and are not reused, so their order is the order of subscription, and an old index
  // cannot remove a later handler.
  int index = next_subscription_++;
  lua_pushvalue(L_, fn_index);
  lua_rawseti(L_, -2, index);
  lua_pop(L_, 2);
  return index;
}

int SimState::add_timer(double delay_ms, int fn_index) {
  fn_index = lua_absindex(L_, fn_index);
  push_registry_table(L_, TIMERS);
  int id = next_timer_++;
  lua_pushvalue(L_, fn_index);
  lua_rawseti(L_, -2, id);
  lua_pop(L_, 1);
  // The due time is on the game clock: a delay of 250 set at 1000 falls due at 1250. A negative
  // delay counts as 0, and so does NaN, because of the order of max's arguments.
  timers_.emplace(world_.clock.now_ms() + std::max(0.0, delay_ms), id);
  return id;
}

void SimState::register_command(const std::string& name, int fn_index) {
  fn_index = lua_absindex(L_, fn_index);
  push_registry_table(L_, COMMANDS);
  lua_pushvalue(L_, fn_index);
  // Registering a name again replaces the earlier function.
  lua_setfield(L_, -2, name.c_str());
  lua_pop(L_, 1);
}

void SimState::fire(const std::string& event, const std::function<void()>& push_event) {
  int top = lua_gettop(L_);
  push_registry_table(L_, SUBSCRIBERS);
  if (lua_getfield(L_, -1, event.c_str()) != LUA_TTABLE) {
    lua_settop(L_, top);
    return;
  }
  int subs = lua_gettop(L_);
  // lua_next gives no fixed order and allows no new keys during a walk. Collecting the indexes
  // first lets handlers subscribe and unsubscribe freely, and sorting them gives the order of
  // subscription.
  std::vector<lua_Integer> order;
  lua_pushnil(L_);
  while (lua_next(L_, subs) != 0) {
    order.push_back(lua_tointeger(L_, -2));
    lua_pop(L_, 1);
  }
  std::sort(order.begin(), order.end());
  for (lua_Integer index : order) {
    // A handler removed by an earlier one in the same pass is skipped here; one added during the
    // pass waits for the next event.
    if (lua_rawgeti(L_, subs, index) != LUA_TFUNCTION) {
      lua_pop(L_, 1);
      continue;
    }
    // Must push exactly one value, the argument of the call. It runs anew for each handler, so
    // changes one makes to the event object do not reach the next.
    push_event();
    std::string error;
    if (!protected_call(L_, 1, 0, error)) report(event + " handler", error);
  }
  lua_settop(L_, top);
}

void SimState::tick(std::optional<double> delta_seconds) {
  // A missing, zero, negative or non-finite delta leaves the virtual clock where it is; 0.016
  // moves it by 16 ms. The real clock is not moved from here.
  if (world_.clock.is_virtual() && delta_seconds && std::isfinite(*delta_seconds) &&
      *delta_seconds > 0) {
    world_.clock.advance(*delta_seconds * 1000.0);
  }
  // Read once, so that the handlers and the timers of this tick go by the same moment.
  double now = world_.clock.now_ms();
  fire("Tick", [&] {
    // The outer table is the event, the inner one its Time field, so a handler reads
    // e.Time.DeltaTime and e.Time.Time, both in seconds.
    lua_newtable(L_);
    lua_newtable(L_);
    // Without a delta the field is left out, and reading it raises because the table is strict.
    if (delta_seconds) {
      lua_pushnumber(L_, *delta_seconds);
      lua_setfield(L_, -2, "DeltaTime");
    }
    lua_pushnumber(L_, now / 1000.0);
    lua_setfield(L_, -2, "Time");
    make_strict(L_);
    lua_setfield(L_, -2, "Time");
    make_strict(L_);
  });

  // Timers run after the Tick handlers. On the virtual clock a zero-delay timer added by a
  // callback is due at this same moment and still runs in this loop.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    int id = timers_.begin()->second;
    // Taken out before the call, so the callback is free to add timers to the container.
    timers_.erase(timers_.begin());
    int top = lua_gettop(L_);
    push_registry_table(L_, TIMERS);
    if (lua_rawgeti(L_, -1, id) == LUA_TFUNCTION) {
      // Clears the slot while the function stays on the stack for the call. With the nil on top,
      // -3 is the timer table.
      lua_pushnil(L_);
      lua_rawseti(L_, -3, id);
      lua_pushinteger(L_, id);
      std::string error;
      if (!protected_call(L_, 1, 0, error)) report("timer callback", error);
    }
    lua_settop(L_, top);
  }
}

bool SimState::console(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  // False means a blank line or an unknown command. A command that was found gives true even if it
  // raised, as that error goes to report.
  if (args.empty()) return false;
  int top = lua_gettop(L_);
  push_registry_table(L_, COMMANDS);
  if (lua_getfield(L_, -1, args[0].c_str()) != LUA_TFUNCTION) {
    lua_settop(L_, top);
    return false;
  }
  // The command's own name is passed as the first argument, and the others stay texts: "dump 3"
  // calls the function with "dump" and "3".
  for (const auto& a : args) lua_pushstring(L_, a.c_str());
  std::string error;
  if (!protected_call(L_, static_cast<int>(args.size()), 0, error)) {
    report("console command " + args[0], error);
  }
  lua_settop(L_, top);
  return true;
}

}  // namespace se_sim
