// JSON values keep their members in insertion order, so records go out with their keys in the
// order the page and the web app document them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallowmere {

using Json = nlohmann::ordered_json;

// Strict parsing: exactly one JSON value (white space around it allowed), valid UTF-8, and no
// object with the same key twice. None on any fault.
std::optional<Json> parse_json_strict(std::string_view text);

// True when `text` is exactly one JSON value of any kind followed by nothing but white space.
bool is_single_json_value(std::string_view text);

}  // namespace tallowmere
