#include "protocol/json.h"

#include <set>
#include <string>
#include <vector>

namespace tallowmere {

std::optional<Json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true);
    if (repeated) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

bool is_single_json_value(std::string_view text) {
  return Json::accept(text.begin(), text.end());
}

}  // namespace tallowmere
