// The Script Extender's JSON functions: Lua values to JSON text and back.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct lua_State;

namespace se_sim {

struct StringifyOptions {
  bool beautify = true;  // the default: one value per line, four spaces per level
  int max_depth = 64;
};

// Whether the table at `idx` has a hash part: one that ever had a key other than its array
// elements, even one set to nil.
bool has_hash_part(lua_State* L, int idx);
// Checks, on a live state, that `has_hash_part` reads this Lua's tables right.
bool table_layout_understood(lua_State* L);

// Serialises the value at `idx` as the game does. A table without a hash part is an array (an
// empty table `{}` too: "[]"), any other an object with its keys in byte order; enumeration values
// become their label and bitfields the list of their labels. NaN and infinities are written as
// the C library prints them, which is not JSON. Any other engine object or a function cannot be
// written: false, with the reason in `error`.
bool stringify(lua_State* L, int idx, const StringifyOptions& options, std::string& out,
               std::string& error);

// Pushes a parsed JSON value: objects and arrays become tables (arrays from 1), null becomes nil.
void push_json(lua_State* L, const nlohmann::json& value);

}  // namespace se_sim
