// Engine objects as the Script Extender hands them to Lua: userdata that raise an error when a
// property is missing, arrays and maps with `#` and `pairs`, enumeration values that print as
// their label, bitfields, translated strings and stats entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "fixture.h"

struct lua_State;

namespace se_sim {

void register_proxy_types(lua_State* L);

// Pushes a fixture value as the game would hand it out; `cls` names the object for messages and
// `tostring` (its address must stay valid while the fixture generation lasts).
void push_node(lua_State* L, const json& node, const std::string* cls);
void push_entity(lua_State* L, std::size_t index);
void push_stats_entry(lua_State* L, const json& node, const std::string* name);

// The entity behind an entity object at `idx`.
std::optional<std::size_t> to_entity(lua_State* L, int idx);
// The label of an enumeration value at `idx`; null when it is none.
const std::string* enum_label(lua_State* L, int idx);
// The labels of a bitfield at `idx`; null when it is none.
const json* bitfield_labels(lua_State* L, int idx);
// The class name of any engine object at `idx`, for messages; null for other values.
const std::string* object_class(lua_State* L, int idx);

}  // namespace se_sim
