/*
 * Presents JSON fixture data to Lua as read-only userdata that behaves like the game's objects.
 * push_node is the way in: it copies scalars into Lua, wraps arrays and objects in a Proxy, and
 * hands objects whose first key starts with '$' to push_tagged, which picks the kind. Metamethods
 * on that proxy then read the JSON node it points to and send the child back through push_node, so
 * a tree is wrapped one level at a time as Lua walks it. Proxies borrow their pointers from the
 * loaded fixture and carry its generation number. register_proxy_types must run before the first
 * proxy is pushed.
 */
#include "proxies.h"

#include <lua.hpp>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "sim_state.h"

// Lua raises errors with longjmp, so no function here holds a C++ object with a destructor at
// a point where it may raise.

namespace se_sim {

namespace {

// The numeric value indexes META_NAMES and the metatable references kept in the simulator state,
// so a new kind needs a name at the same position, a larger KINDS and an entry in
// register_proxy_types.
enum class Kind : std::uint8_t {
  Entity,
  Struct,
  Array,
  Map,
  Enum,
  Bitfield,
  TString,
  TStringHandle,
  Stats,
};

// Also the upper bound of the loop in object_class; a kind numbered at or above it would not be
// found there.
constexpr int KINDS = 9;
const char* const META_NAMES[KINDS] = {
    "se-sim.Entity",   "se-sim.Struct",  "se-sim.Array",         "se-sim.Map",   "se-sim.Enum",
    "se-sim.Bitfield", "se-sim.TString", "se-sim.TStringHandle", "se-sim.Stats",
};

// What the # operator does on an Array proxy: give the real element count, give 0 whatever the
// array holds, or raise. Indexing and pairs ignore this setting.
enum class LengthMode : std::uint8_t { Ok, Zero, Raise };

// The payload of each userdata made here. It has no destructor and no __gc, so it may hold only
// plain values and borrowed pointers.
struct Proxy {
  Kind kind;
  LengthMode length;
  // Chooses between an error and nil when an Array is indexed outside its bounds.
  bool out_of_range_raises;
  // The Lua index of an Array's first element: with 1, index 1 reads JSON element 0; with 0, index
  // 0 does.
  std::int8_t base;
  // The fixture generation at creation. A mismatch with the current one means node and cls may no
  // longer be used to read data.
  std::uint32_t generation;
  // Meaningful for Entity proxies only: the entity's index in the fixture, or GONE_ENTITY.
  std::size_t entity;
  // Borrowed, and null for an Entity. For Array and Map it is the inner value under the tag; for
  // Enum, Bitfield and TString it is the whole tagged object, because their accessors also read
  // the keys beside the tag.
  const json* node;
  // Borrowed and never null, since new_proxy substitutes unnamed(). It usually points at the JSON
  // key the value was found under, and serves for messages, tostring and object_class.
  const std::string* cls;
  std::size_t next_pair;  // a map's: where a lookup starts looking, after the last one found
};

constexpr std::uintptr_t HANDLE_BASE = 0x5E5100000000ULL;

// A function-local static, so proxies can keep its address for the life of the program.
const std::string& unnamed() {
  static const std::string name = "Object";
  return name;
}

// Leaves the new userdata on the stack and returns its payload, so callers can adjust fields
// afterwards. Only the pointers are stored: node, and cls when given, must outlive the proxy's
// use, which rules out temporaries.
Proxy* new_proxy(lua_State* L, Kind kind, const json* node, const std::string* cls) {
  auto* p = static_cast<Proxy*>(lua_newuserdata(L, sizeof(Proxy)));
  p->kind = kind;
  p->length = LengthMode::Ok;
  p->out_of_range_raises = false;
  p->base = 1;
  p->generation = state_of(L).world().fixture.generation();
  p->entity = 0;
  p->node = node;
  p->cls = cls ? cls : &unnamed();
  p->next_pair = 0;
  // The metatable is fetched by integer reference instead of by name, which avoids a string lookup
  // for each value pushed.
  lua_rawgeti(L, LUA_REGISTRYINDEX, state_of(L).metatable_ref(static_cast<int>(kind)));
  lua_setmetatable(L, -2);
  return p;
}

// The gate for metamethods: it counts one engine read and raises on a proxy from an earlier
// fixture generation. It does not check the userdata's type, so functions that Lua code can call
// with arbitrary arguments use test_proxy first.
Proxy* self(lua_State* L, int idx = 1) {
  auto* p = static_cast<Proxy*>(lua_touserdata(L, idx));
  World& world = state_of(L).world();
  ++world.engine_reads;
  // Entities are exempt because they hold an index instead of a pointer into the JSON; their
  // components are looked up afresh on each access.
  if (p->kind != Kind::Entity && p->generation != world.fixture.generation()) {
    luaL_error(L, "Attempted to access a stale %s object", p->cls->c_str());
  }
  return p;
}

// Returns null for a value of another type or kind. Unlike self, it neither counts a read nor
// compares generations, so callers that go on to use node must check that themselves.
Proxy* test_proxy(lua_State* L, int idx, Kind kind) {
  return static_cast<Proxy*>(luaL_testudata(L, idx, META_NAMES[static_cast<int>(kind)]));
}

int push_address_name(lua_State* L, const char* cls) {
  lua_pushfstring(L, "%s (%p)", cls, lua_touserdata(L, 1));
  return 1;
}

int raise_readonly(lua_State* L) {
  Proxy* p = self(L);
  return luaL_error(L, "Cannot set properties of %s: the object is read-only here",
                    p->cls->c_str());
}

// Returns the triple a generic for expects: iterator, object, nil. The iterators ignore the
// control variable and keep their position, starting at 0, in upvalue 1, so each pairs() call has
// its own progress. Since they call self too, looping over a struct with 3 properties counts 5
// reads: one for pairs, three for the properties and one for the final nil.
int push_pairs(lua_State* L, lua_CFunction iter) {
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, iter, 1);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// ---- Entity -------------------------------------------------------------------------------

Proxy* check_entity(lua_State* L, int idx) {
  // No read is counted here: for e:GetComponent(...) the lookup of the method already went through
  // entity_index, which counts one.
  auto* p = test_proxy(L, idx, Kind::Entity);
  if (!p) luaL_argerror(L, idx, "Entity expected");
  return p;
}

// A handle whose entity is gone: still an entity object, with no components left.
constexpr std::size_t GONE_ENTITY = static_cast<std::size_t>(-1);

// Returns a reference in both cases, so the empty object has to be static. It also keeps
// GONE_ENTITY from ever being used as a fixture index.
const json& components_of(lua_State* L, std::size_t entity) {
  static const json none = json::object();
  return entity == GONE_ENTITY ? none : state_of(L).world().fixture.components(entity);
}

// Pushes one value and returns true, or pushes nothing and returns false when the name is absent
// or is a '$' key. It can also raise, when the component's node is tagged "$raise".
bool push_component(lua_State* L, std::size_t entity, const char* name, std::size_t len) {
  const json& comps = components_of(L, entity);
  auto it = comps.find(std::string_view(name, len));
  if (it == comps.end() || it.key()[0] == '$') return false;
  push_node(L, *it, &it.key());
  return true;
}

// Tells two kinds of absence apart: a known component type the entity lacks gives nil, while a
// name that is no component type raises, which exposes typos in scripts.
int entity_get_component(lua_State* L) {
  Proxy* p = check_entity(L, 1);
  std::size_t len = 0;
  const char* name = luaL_checklstring(L, 2, &len);
  if (push_component(L, p->entity, name, len)) return 1;
  // The temporary std::string dies at the end of this condition, before luaL_error jumps out;
  // keeping it in a named variable would skip its destructor.
  if (!state_of(L).world().fixture.is_component_name(std::string(name, len))) {
    return luaL_error(L, "GetComponent: '%s' is not a component type", name);
  }
  lua_pushnil(L);
  return 1;
}

int entity_get_all_components(lua_State* L) {
  Proxy* p = check_entity(L, 1);
  const json& comps = components_of(L, p->entity);
  lua_newtable(L);
  for (auto it = comps.begin(); it != comps.end(); ++it) {
    if (it.key()[0] == '$') continue;
    // push_node would raise on such a component and abort the whole listing, so it is left out.
    // GetAllComponentNames still lists its name, as it never reads the value.
    if (it->is_object() && it->contains("$raise")) continue;
    lua_pushlstring(L, it.key().data(), it.key().size());
    push_node(L, *it, &it.key());
    lua_rawset(L, -3);
  }
  return 1;
}

int entity_get_all_component_names(lua_State* L) {
  Proxy* p = check_entity(L, 1);
  const json& comps = components_of(L, p->entity);
  lua_newtable(L);
  lua_Integer i = 0;
  for (auto it = comps.begin(); it != comps.end(); ++it) {
    if (it.key()[0] == '$') continue;
    lua_pushlstring(L, it.key().data(), it.key().size());
    lua_rawseti(L, -2, ++i);
  }
  return 1;
}

int entity_is_alive(lua_State* L) {
  check_entity(L, 1);
  lua_pushboolean(L, 1);
  return 1;
}

int entity_get_entity_type(lua_State* L) {
  check_entity(L, 1);
  lua_pushinteger(L, 1);
  return 1;
}

struct Method {
  const char* name;
  lua_CFunction fn;
};
const Method ENTITY_METHODS[] = {
    {"GetComponent", entity_get_component},
    {"GetAllComponents", entity_get_all_components},
    {"GetAllComponentNames", entity_get_all_component_names},
    {"IsAlive", entity_is_alive},
    {"GetEntityType", entity_get_entity_type},
};

// Resolves a key in order: component present on the entity, method, known component type that is
// absent (nil), and otherwise an error.
int entity_index(lua_State* L) {
  Proxy* p = self(L);
  if (lua_type(L, 2) != LUA_TSTRING) {
    return luaL_error(L, "Entity: property key must be a string, not %s", luaL_typename(L, 2));
  }
  std::size_t len = 0;
  const char* key = lua_tolstring(L, 2, &len);
  // Components first: they are what nearly every read asks for; no component is named like a
  // method.
  if (push_component(L, p->entity, key, len)) return 1;
  for (const auto& m : ENTITY_METHODS) {
    if (std::strcmp(m.name, key) == 0) {
      lua_pushcfunction(L, m.fn);
      return 1;
    }
  }
  // Reached only after the component lookup has failed, so a known name here means the entity does
  // not have that component.
  if (state_of(L).world().fixture.is_component_name(std::string(key, len))) {
    lua_pushnil(L);
    return 1;
  }
  return luaL_error(L, "Entity has no component or method named '%s'", key);
}

// A made-up address for printing, never dereferenced. It depends on the index alone, so separate
// proxies for one entity print alike: index 5 gives 0x5E5100000005.
std::uintptr_t handle_value(std::size_t index) {
  return HANDLE_BASE + index;
}

int entity_tostring(lua_State* L) {
  Proxy* p = self(L);
  lua_pushfstring(L, "Entity (%p)", reinterpret_cast<void*>(handle_value(p->entity)));
  return 1;
}

// Each push creates a new userdata, so identity would tell two handles to one entity apart;
// comparing indices makes them equal. All GONE_ENTITY handles therefore equal each other.
int entity_eq(lua_State* L) {
  auto* a = test_proxy(L, 1, Kind::Entity);
  auto* b = test_proxy(L, 2, Kind::Entity);
  lua_pushboolean(L, a && b && a->entity == b->entity);
  return 1;
}

// ---- Struct -------------------------------------------------------------------------------

int struct_index(lua_State* L) {
  Proxy* p = self(L);
  if (lua_type(L, 2) == LUA_TSTRING) {
    std::size_t len = 0;
    const char* key = lua_tolstring(L, 2, &len);
    if (len > 0 && key[0] != '$') {
      auto it = p->node->find(std::string_view(key, len));
      if (it != p->node->end()) {
        push_node(L, *it, &it.key());
        return 1;
      }
    }
    return luaL_error(L, "Property '%s' does not exist on %s", key, p->cls->c_str());
  }
  // luaL_tolstring leaves its result on the stack, which keeps the string alive while the message
  // is formatted.
  return luaL_error(L, "Property [%s] does not exist on %s", luaL_tolstring(L, 2, nullptr),
                    p->cls->c_str());
}

// JSON object iterators cannot be kept in a Lua upvalue, so each step walks from the start and
// skips the visible keys already returned. With keys "$class", "A", "B" and position 1, "$class"
// is not counted, "A" is passed over and "B" is returned. A full loop thus takes quadratic time in
// the number of keys.
int struct_next(lua_State* L) {
  Proxy* p = self(L);
  lua_Integer pos = lua_tointeger(L, lua_upvalueindex(1));
  lua_Integer seen = 0;
  for (auto it = p->node->begin(); it != p->node->end(); ++it) {
    if (it.key()[0] == '$') continue;
    if (seen++ < pos) continue;
    // The position is saved before push_node, which may raise on a "$raise" value; a caller that
    // catches the error and calls the iterator again gets the next property.
    lua_pushinteger(L, pos + 1);
    lua_replace(L, lua_upvalueindex(1));
    lua_pushlstring(L, it.key().data(), it.key().size());
    push_node(L, *it, &it.key());
    return 2;
  }
  lua_pushnil(L);
  return 1;
}

int struct_pairs(lua_State* L) {
  self(L);
  return push_pairs(L, struct_next);
}

int struct_tostring(lua_State* L) {
  return push_address_name(L, self(L)->cls->c_str());
}

// ---- Array --------------------------------------------------------------------------------

int array_index(lua_State* L) {
  Proxy* p = self(L);
  int isnum = 0;
  lua_Integer i = lua_tointegerx(L, 2, &isnum);
  // The type is tested as well because lua_tointegerx also accepts numeric strings, so "1" would
  // otherwise pass as an index.
  if (!isnum || lua_type(L, 2) != LUA_TNUMBER) {
    return luaL_error(L, "Array<%s>: index must be an integer, not %s", p->cls->c_str(),
                      luaL_typename(L, 2));
  }
  // Turns the Lua index into a JSON position: with base 1, index 3 becomes 2; with base 0 it stays
  // 3. In an array of 3 elements the first is valid and the second is out of range.
  lua_Integer at = i - p->base;
  if (at < 0 || at >= static_cast<lua_Integer>(p->node->size())) {
    if (p->out_of_range_raises) {
      return luaL_error(L, "Array<%s>: index %d out of range", p->cls->c_str(),
                        static_cast<int>(i));
    }
    lua_pushnil(L);
    return 1;
  }
  // Elements have no key of their own, so they take over the array's class name.
  push_node(L, (*p->node)[static_cast<std::size_t>(at)], p->cls);
  return 1;
}

int array_len(lua_State* L) {
  Proxy* p = self(L);
  switch (p->length) {
    case LengthMode::Ok:
      lua_pushinteger(L, static_cast<lua_Integer>(p->node->size()));
      return 1;
    case LengthMode::Zero:
      lua_pushinteger(L, 0);
      return 1;
    case LengthMode::Raise:
      break;
  }
  return luaL_error(L, "Array<%s> has no length", p->cls->c_str());
}

// Null elements are skipped but keep their index, like holes in a Lua table. For [null, "a"] with
// base 1 the first step returns 2 and "a" and saves position 2; with base 0 the index returned is
// 1.
int array_next(lua_State* L) {
  Proxy* p = self(L);
  lua_Integer pos = lua_tointeger(L, lua_upvalueindex(1));
  while (pos < static_cast<lua_Integer>(p->node->size()) &&
         (*p->node)[static_cast<std::size_t>(pos)].is_null()) {
    ++pos;
  }
  if (pos >= static_cast<lua_Integer>(p->node->size())) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushinteger(L, pos + 1);
  lua_replace(L, lua_upvalueindex(1));
  lua_pushinteger(L, pos + p->base);
  push_node(L, (*p->node)[static_cast<std::size_t>(pos)], p->cls);
  return 2;
}

int array_pairs(lua_State* L) {
  self(L);
  return push_pairs(L, array_next);
}

int array_tostring(lua_State* L) {
  Proxy* p = self(L);
  lua_pushfstring(L, "Array<%s> (%p)", p->cls->c_str(), lua_touserdata(L, 1));
  return 1;
}

// ---- Map ----------------------------------------------------------------------------------

bool key_matches(lua_State* L, const json& key, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      if (key.is_string()) return key.get_ref<const std::string&>() == std::string_view(s, len);
      if (key.is_object() && key.contains("$enum")) {
        return key["$enum"].get_ref<const std::string&>() == std::string_view(s, len);
      }
      return false;
    }
    case LUA_TNUMBER:
      return key.is_number() && key.get<double>() == lua_tonumber(L, idx);
    case LUA_TUSERDATA: {
      if (!key.is_object() || !key.contains("$entity")) return false;
      auto target = to_entity(L, idx);
      // A GONE_ENTITY handle converts to -1, the same value used for a key without "$index", so
      // such a handle matches an unresolved entity key.
      return target && static_cast<long long>(*target) == key.value("$index", -1LL);
    }
    default:
      return false;
  }
}

// The game's maps are hash tables. A map here is a list of pairs, so a lookup starts after the
// pair the last one found, and lookups in the map's order (a mod reading every slot it listed)
// cost what the game's do, not a search from the start each.
int map_index(lua_State* L) {
  Proxy* p = self(L);
  // A node that is not an array counts as an empty map. With n at 0 the loop body never runs, so
  // the modulo below cannot divide by zero.
  const std::size_t n = p->node->is_array() ? p->node->size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Wraps around so that each pair is tried once at most. In a map of 3, finding pair 2 leaves
    // next_pair at 3, and the next lookup tries 0, 1, 2; after finding pair 0 it tries 1, 2, 0.
    const std::size_t at = (p->next_pair + i) % n;
    const json& pair = (*p->node)[at];
    if (pair.is_array() && pair.size() == 2 && key_matches(L, pair[0], 2)) {
      p->next_pair = at + 1;
      push_node(L, pair[1], p->cls);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

// Walks the pairs in fixture order, independently of next_pair, so lookups inside a loop do not
// disturb it. Keys go through push_node as well: an enum key arrives as an Enum proxy, not as its
// label.
int map_next(lua_State* L) {
  Proxy* p = self(L);
  lua_Integer pos = lua_tointeger(L, lua_upvalueindex(1));
  if (pos >= static_cast<lua_Integer>(p->node->size())) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushinteger(L, pos + 1);
  lua_replace(L, lua_upvalueindex(1));
  const json& pair = (*p->node)[static_cast<std::size_t>(pos)];
  push_node(L, pair.at(0), p->cls);
  push_node(L, pair.at(1), p->cls);
  return 2;
}

int map_pairs(lua_State* L) {
  self(L);
  return push_pairs(L, map_next);
}

int map_tostring(lua_State* L) {
  Proxy* p = self(L);
  lua_pushfstring(L, "Map<%s> (%p)", p->cls->c_str(), lua_touserdata(L, 1));
  return 1;
}

// ---- Enum ---------------------------------------------------------------------------------

int enum_index(lua_State* L) {
  Proxy* p = self(L);
  const char* key = lua_tostring(L, 2);
  if (key && std::strcmp(key, "Label") == 0) {
    const auto& label = (*p->node)["$enum"].get_ref<const std::string&>();
    lua_pushlstring(L, label.data(), label.size());
    return 1;
  }
  if (key && std::strcmp(key, "Value") == 0) {
    // An enum whose fixture entry gives no number reads as 0.
    lua_pushinteger(L, p->node->value("value", 0));
    return 1;
  }
  return luaL_error(L, "Enum %s has no property '%s'", p->cls->c_str(), key ? key : "?");
}

// Gives the bare label without class or address, so tostring() yields text that can be compared or
// used as a map key.
int enum_tostring(lua_State* L) {
  Proxy* p = self(L);
  const auto& label = (*p->node)["$enum"].get_ref<const std::string&>();
  lua_pushlstring(L, label.data(), label.size());
  return 1;
}

// Equality is by label alone; the class name plays no part. enum_label gives null for a stale
// proxy, so comparing one yields false where reading it would raise.
int enum_eq(lua_State* L) {
  const std::string* a = enum_label(L, 1);
  const std::string* b = enum_label(L, 2);
  lua_pushboolean(L, a && b && *a == *b);
  return 1;
}

// ---- Bitfield -----------------------------------------------------------------------------

// A bitfield's node is its tagged object: the labels set, and the bitmask's name when known.
const json& set_labels(const Proxy* p) {
  return p->node->find("$bitfield").value();
}

// Null when the fixture does not name the bitmask. Unknown labels then cannot be detected, and
// tostring uses the proxy's class name.
const std::string* bitmask_name(const Proxy* p) {
  auto type = p->node->find("$type");
  return type != p->node->end() ? &type->get_ref<const std::string&>() : nullptr;
}

// Serves three kinds of key: a number gives the label at that 1-based place or nil, "__Labels"
// gives a new table of the labels set, and another string asks whether that label is set.
int bitfield_index(lua_State* L) {
  Proxy* p = self(L);
  const json& labels = set_labels(p);
  if (lua_type(L, 2) == LUA_TNUMBER) {
    lua_Integer i = lua_tointeger(L, 2);
    if (i >= 1 && i <= static_cast<lua_Integer>(labels.size())) {
      const auto& label = labels[static_cast<std::size_t>(i - 1)].get_ref<const std::string&>();
      lua_pushlstring(L, label.data(), label.size());
    } else {
      lua_pushnil(L);
    }
    return 1;
  }
  const char* key = luaL_checkstring(L, 2);
  if (std::strcmp(key, "__Labels") == 0) {
    lua_newtable(L);
    lua_Integer n = 0;
    for (const auto& label : labels) {
      lua_pushstring(L, label.get_ref<const std::string&>().c_str());
      lua_rawseti(L, -2, ++n);
    }
    return 1;
  }
  bool set = false;
  for (const auto& label : labels) set = set || label.get_ref<const std::string&>() == key;
  // A label that is not set reads false only when the bitmask has it at all.
  const std::string* name = bitmask_name(p);
  if (!set && name) {
    const auto* known = state_of(L).world().fixture.names().bitmask_labels(*name);
    // A null known means the bitmask itself is not listed, in which case an unset label reads
    // false without an error.
    if (known && !known->count(key)) {
      return luaL_error(L, "Bitmask %s has no label '%s'", name->c_str(), key);
    }
  }
  lua_pushboolean(L, set);
  return 1;
}

int bitfield_len(lua_State* L) {
  Proxy* p = self(L);
  lua_pushinteger(L, static_cast<lua_Integer>(set_labels(p).size()));
  return 1;
}

int bitfield_next(lua_State* L) {
  Proxy* p = self(L);
  const json& labels = set_labels(p);
  lua_Integer pos = lua_tointeger(L, lua_upvalueindex(1));
  if (pos >= static_cast<lua_Integer>(labels.size())) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushinteger(L, pos + 1);
  lua_replace(L, lua_upvalueindex(1));
  lua_pushinteger(L, pos + 1);
  lua_pushstring(L, labels[static_cast<std::size_t>(pos)].get_ref<const std::string&>().c_str());
  return 2;
}

int bitfield_pairs(lua_State* L) {
  self(L);
  return push_pairs(L, bitfield_next);
}

// "ResistanceBoostFlags(ResistantToMagical,ImmuneToNonMagical)", as the game prints a bitmask.
int bitfield_tostring(lua_State* L) {
  Proxy* p = self(L);
  const std::string* name = bitmask_name(p);
  // The text is built in a Lua buffer because these calls may raise, and a std::string alive at
  // that point would not be destroyed. Nothing else may be left on the Lua stack until
  // luaL_pushresult.
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addstring(&b, (name ? name : p->cls)->c_str());
  luaL_addchar(&b, '(');
  bool first = true;
  for (const auto& label : set_labels(p)) {
    if (!first) luaL_addchar(&b, ',');
    luaL_addstring(&b, label.get_ref<const std::string&>().c_str());
    first = false;
  }
  luaL_addchar(&b, ')');
  luaL_pushresult(&b);
  return 1;
}

// ---- Translated strings -------------------------------------------------------------------

int tstring_get(lua_State* L) {
  // Get is an ordinary function once fetched, so Lua may call it with anything; the kind has to be
  // established before self reads the payload.
  auto* p = test_proxy(L, 1, Kind::TString);
  if (!p) return luaL_argerror(L, 1, "TranslatedString expected");
  self(L);
  const json& node = *p->node;
  if (node.value("getRaises", false)) {
    return luaL_error(L, "TranslatedString:Get(): string not found");
  }
  auto text = node.find("text");
  if (text != node.end() && text->is_string()) {
    lua_pushstring(L, text->get_ref<const std::string&>().c_str());
    return 1;
  }
  const json& loca = state_of(L).world().fixture.section("loca");
  auto it = loca.find(node["$tstring"].get_ref<const std::string&>());
  lua_pushstring(
      L, it != loca.end() && it->is_string() ? it->get_ref<const std::string&>().c_str() : "");
  return 1;
}

int tstring_index(lua_State* L) {
  Proxy* p = self(L);
  const char* key = lua_tostring(L, 2);
  if (key && std::strcmp(key, "Get") == 0) {
    lua_pushcfunction(L, tstring_get);
    return 1;
  }
  if (key && std::strcmp(key, "Handle") == 0) {
    // Static because the proxy stores only the address of its class name.
    static const std::string cls = "TranslatedStringHandle";
    // The handle proxy shares the string's node, where it finds both "$tstring" and "version".
    new_proxy(L, Kind::TStringHandle, p->node, &cls);
    return 1;
  }
  return luaL_error(L, "Property '%s' does not exist on TranslatedString", key ? key : "?");
}

int tstring_tostring(lua_State* L) {
  return push_address_name(L, "TranslatedString");
}

int tstring_handle_index(lua_State* L) {
  Proxy* p = self(L);
  const char* key = lua_tostring(L, 2);
  if (key && std::strcmp(key, "Handle") == 0) {
    lua_pushstring(L, (*p->node)["$tstring"].get_ref<const std::string&>().c_str());
    return 1;
  }
  if (key && std::strcmp(key, "Version") == 0) {
    lua_pushinteger(L, p->node->value("version", 1));
    return 1;
  }
  return luaL_error(L, "Property '%s' does not exist on TranslatedStringHandle", key ? key : "?");
}

int tstring_handle_tostring(lua_State* L) {
  return push_address_name(L, "TranslatedStringHandle");
}

// ---- Stats entries ------------------------------------------------------------------------

int stats_index(lua_State* L) {
  Proxy* p = self(L);
  const char* key = luaL_checkstring(L, 2);
  if (std::strcmp(key, "Name") == 0) {
    lua_pushstring(L, p->cls->c_str());
    return 1;
  }
  auto it = p->node->find(std::string_view(key));
  if (it == p->node->end() || key[0] == '$') {
    lua_pushnil(L);  // a stats entry gives nil for an attribute it lacks
    return 1;
  }
  push_node(L, *it, &it.key());
  return 1;
}

int stats_tostring(lua_State* L) {
  Proxy* p = self(L);
  lua_pushfstring(L, "StatsObject<%s> (%p)", p->cls->c_str(), lua_touserdata(L, 1));
  return 1;
}

// ---- Values -------------------------------------------------------------------------------

void push_bytes(lua_State* L, const std::string& encoded) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  unsigned acc = 0;
  int bits = 0;
  for (char c : encoded) {
    auto at = alphabet.find(c);
    if (at == std::string_view::npos) continue;
    acc = (acc << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay in acc and eventually shift off the top, which unsigned
      // arithmetic permits; the mask keeps them out of the byte.
      luaL_addchar(&b, static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  luaL_pushresult(&b);
}

// Builds a real Lua table that scripts can modify, unlike a proxy. Only this level is copied:
// nested arrays and untagged objects still become proxies. A null array element leaves a hole, and
// '$' keys are not filtered out.
void push_plain_table(lua_State* L, const json& node, const std::string* cls) {
  lua_createtable(L, node.is_array() ? static_cast<int>(node.size()) : 0, 0);
  if (node.is_array()) {
    lua_Integer i = 0;
    for (const auto& v : node) {
      push_node(L, v, cls);
      lua_rawseti(L, -2, ++i);
    }
  } else if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      lua_pushlstring(L, it.key().data(), it.key().size());
      push_node(L, *it, &it.key());
      lua_rawset(L, -3);
    }
  }
}

// The tag is the object's first key and value is what it holds; other keys, such as "$index" or
// "base", are options. An unrecognised tag gives a Struct over the whole node, whose '$' keys stay
// hidden from Lua.
void push_tagged(lua_State* L, const json& node, const std::string& tag, const std::string* cls) {
  const json& value = node.begin().value();
  if (tag == "$entity") {
    // A null handle ("") reads as nil; one whose entity is gone is an entity without components.
    auto resolved = node.find("$index");
    // A negative "$index" counts as unresolved, so the handle string then decides between nil and
    // a gone entity.
    if (resolved != node.end() && resolved->get<long long>() >= 0) {
      push_entity(L, static_cast<std::size_t>(resolved->get<long long>()));
    } else if (value.get_ref<const std::string&>().empty()) {
      lua_pushnil(L);
    } else {
      push_entity(L, GONE_ENTITY);
    }
  } else if (tag == "$enum") {
    new_proxy(L, Kind::Enum, &node, cls);
  } else if (tag == "$bitfield") {
    new_proxy(L, Kind::Bitfield, &node, cls);
  } else if (tag == "$tstring") {
    static const std::string name = "TranslatedString";
    new_proxy(L, Kind::TString, &node, &name);
  } else if (tag == "$array") {
    Proxy* p = new_proxy(L, Kind::Array, &value, cls);
    p->base = static_cast<std::int8_t>(node.value("base", 1));
    // Created only after new_proxy has returned, and no Lua call follows while it is alive, so no
    // raise can skip its destructor.
    std::string length = node.value("length", "ok");
    p->length = length == "zero"    ? LengthMode::Zero
                : length == "raise" ? LengthMode::Raise
                                    : LengthMode::Ok;
    p->out_of_range_raises = node.value("outOfRange", "nil") == "raise";
  } else if (tag == "$map") {
    new_proxy(L, Kind::Map, &value, cls);
  } else if (tag == "$table") {
    push_plain_table(L, value, cls);
  } else if (tag == "$number") {
    const auto& name = value.get_ref<const std::string&>();
    double inf = std::numeric_limits<double>::infinity();
    // JSON has no literals for these values, so they are spelled as strings; text other than "inf"
    // and "-inf" becomes NaN.
    lua_pushnumber(L, name == "inf" ? inf : name == "-inf" ? -inf : std::nan(""));
  } else if (tag == "$bytes") {
    push_bytes(L, value.get<std::string>());
  } else if (tag == "$class") {
    // The class name is the tag's own value inside the node, so it overrides the cls passed in and
    // lives as long as the node.
    new_proxy(L, Kind::Struct, &node, &value.get_ref<const std::string&>());
  } else {
    new_proxy(L, Kind::Struct, &node, cls);
  }
}

}  // namespace

// Creates one metatable per kind and files it twice: under its META_NAMES entry, which
// luaL_testudata needs, and as an integer reference for new_proxy. Kinds without __newindex still
// reject writes, because Lua raises its own error when a userdata has no such handler.
void register_proxy_types(lua_State* L) {
  struct Meta {
    Kind kind;
    std::initializer_list<luaL_Reg> fns;
  };
  const Meta metas[] = {
      {Kind::Entity,
       {{"__index", entity_index},
        {"__newindex", raise_readonly},
        {"__tostring", entity_tostring},
        {"__eq", entity_eq}}},
      {Kind::Struct,
       {{"__index", struct_index},
        {"__newindex", raise_readonly},
        {"__pairs", struct_pairs},
        {"__tostring", struct_tostring}}},
      {Kind::Array,
       {{"__index", array_index},
        {"__newindex", raise_readonly},
        {"__len", array_len},
        {"__pairs", array_pairs},
        {"__tostring", array_tostring}}},
      {Kind::Map,
       {{"__index", map_index},
        {"__newindex", raise_readonly},
        {"__pairs", map_pairs},
        {"__tostring", map_tostring}}},
      {Kind::Enum, {{"__index", enum_index}, {"__tostring", enum_tostring}, {"__eq", enum_eq}}},
      {Kind::Bitfield,
       {{"__index", bitfield_index},
        {"__len", bitfield_len},
        {"__pairs", bitfield_pairs},
        {"__tostring", bitfield_tostring}}},
      {Kind::TString, {{"__index", tstring_index}, {"__tostring", tstring_tostring}}},
      {Kind::TStringHandle,
       {{"__index", tstring_handle_index}, {"__tostring", tstring_handle_tostring}}},
      {Kind::Stats, {{"__index", stats_index}, {"__tostring", stats_tostring}}},
  };
  for (const auto& meta : metas) {
    luaL_newmetatable(L, META_NAMES[static_cast<int>(meta.kind)]);
    for (const auto& reg : meta.fns) {
      lua_pushcfunction(L, reg.func);
      lua_setfield(L, -2, reg.name);
    }
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");  // getmetatable() reveals nothing, as in the game
    // luaL_ref pops the metatable, so the stack is level again for the next kind.
    state_of(L).set_metatable_ref(static_cast<int>(meta.kind), luaL_ref(L, LUA_REGISTRYINDEX));
  }
}

// Pushes exactly one value or raises. The node must belong to data that outlives the proxy, as
// arrays and objects are referenced and not copied. cls names the value in messages and may be
// null.
void push_node(lua_State* L, const json& node, const std::string* cls) {
  switch (node.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      lua_pushnil(L);
      return;
    case json::value_t::boolean:
      lua_pushboolean(L, node.get<bool>());
      return;
    case json::value_t::number_integer:
      lua_pushinteger(L, node.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      // With a 64-bit lua_Integer the bits are kept, so values above the signed maximum turn
      // negative: 18446744073709551615 becomes -1.
      lua_pushinteger(L, static_cast<lua_Integer>(node.get<std::uint64_t>()));
      return;
    case json::value_t::number_float:
      lua_pushnumber(L, node.get<double>());
      return;
    case json::value_t::string: {
      const auto& s = node.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case json::value_t::binary:
      lua_pushnil(L);
      return;
    case json::value_t::array:
      new_proxy(L, Kind::Array, &node, cls);
      return;
    case json::value_t::object:
      break;
  }
  // An empty object has no first key to inspect; it goes straight to a Struct without properties.
  if (!node.empty()) {
    const std::string& first = node.begin().key();
    if (first[0] == '$') {
      if (first == "$raise") {
        const json& msg = node.begin().value();
        // The message is passed as an argument to "%s" so that a percent sign in fixture text is
        // not taken as a format directive.
        luaL_error(
            L, "%s",
            msg.is_string() ? msg.get_ref<const std::string&>().c_str() : "value cannot be read");
        return;
      }
      push_tagged(L, node, first, cls);
      return;
    }
  }
  new_proxy(L, Kind::Struct, &node, cls);
}

// The index is stored unchecked and first used when a component is read. With no class name
// passed, object_class reports an entity as "Object".
void push_entity(lua_State* L, std::size_t index) {
  Proxy* p = new_proxy(L, Kind::Entity, nullptr, nullptr);
  p->entity = index;
}

void push_stats_entry(lua_State* L, const json& node, const std::string* name) {
  new_proxy(L, Kind::Stats, &node, name);
}

// Gives the index without a generation check, in line with self, which exempts entities. A gone
// entity yields GONE_ENTITY, not nullopt, so callers must be ready for that value.
std::optional<std::size_t> to_entity(lua_State* L, int idx) {
  if (auto* p = test_proxy(L, idx, Kind::Entity)) return p->entity;
  return std::nullopt;
}

// Null for anything but an Enum proxy of the current generation. The string belongs to the
// fixture, so callers must not keep the pointer across a change of generation.
const std::string* enum_label(lua_State* L, int idx) {
  auto* p = test_proxy(L, idx, Kind::Enum);
  if (!p || p->generation != state_of(L).world().fixture.generation()) return nullptr;
  return &(*p->node)["$enum"].get_ref<const std::string&>();
}

const json* bitfield_labels(lua_State* L, int idx) {
  auto* p = test_proxy(L, idx, Kind::Bitfield);
  if (!p || p->generation != state_of(L).world().fixture.generation()) return nullptr;
  return &set_labels(p);
}

const std::string* object_class(lua_State* L, int idx) {
  // Rejects values that are not full userdata or have no metatable before trying the kinds one by
  // one; the metatable is popped at once because only its presence matters.
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
  lua_pop(L, 1);
  for (int k = 0; k < KINDS; ++k) {
    if (auto* p = test_proxy(L, idx, static_cast<Kind>(k))) return p->cls;
  }
  return nullptr;
}

}  // namespace se_sim
