// The Script Extender's JSON functions: Lua values to JSON text and back.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct lua_State;

namespace se_sim {

struct StringifyOptions {
  bool beautify = true;  // the default: one value per line, tab indentation
  int max_depth = 64;
};

// Serialises the value at `idx`. Tables with the keys 1..n are arrays (an empty table is "[]"),
// other tables objects with their keys in byte order; enumeration values become their label and
// bitfields the list of their labels. Any other engine object, a function, or a number that is
// not finite cannot be written: false, with the reason in `error`.
bool stringify(lua_State* L, int idx, const StringifyOptions& options, std::string& out,
               std::string& error);

// Pushes a parsed JSON value: objects and arrays become tables (arrays from 1), null becomes nil.
void push_json(lua_State* L, const nlohmann::json& value);

}  // namespace se_sim
