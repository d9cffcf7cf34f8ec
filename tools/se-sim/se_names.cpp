#include "se_names.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace se_sim {

using nlohmann::json;

namespace {

// "Guid?" → "Guid"; "X[]" → "X" with `element` set.
std::string strip_optional(std::string type) {
  if (!type.empty() && type.back() == '?') type.pop_back();
  return type;
}

std::string element_of(const std::string& type) {
  std::string t = strip_optional(type);
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0) return t.substr(0, t.size() - 2);
  return {};
}

// "table<K,V>" → {K, V}.
std::pair<std::string, std::string> key_value_of(const std::string& type) {
  std::string t = strip_optional(type);
  if (t.rfind("table<", 0) != 0 || t.back() != '>') return {};
  std::string inner = t.substr(6, t.size() - 7);
  int depth = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '<') ++depth;
    if (inner[i] == '>') --depth;
    if (inner[i] == ',' && depth == 0) return {inner.substr(0, i), inner.substr(i + 1)};
  }
  return {};
}

}  // namespace

std::optional<SeNames> SeNames::load(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  SeNames names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "component" || kind == "record") {
      Record record;
      if (kind == "record") {
        words >> record.base;
        if (record.base == "-") record.base.clear();
      }
      for (std::string field; words >> field;) {
        auto colon = field.find(':');
        record.fields[field.substr(0, colon)] =
            colon == std::string::npos ? std::string() : field.substr(colon + 1);
      }
      (kind == "component" ? names.components_ : names.records_)[name] = std::move(record);
    } else if (kind == "enum" || kind == "bitmask") {
      auto& labels = names.enums_[name];
      for (std::string label; words >> label;) {
        labels.insert(label);
        names.labels_.insert(label);
      }
    }
  }
  if (names.components_.empty()) {
    error = file.string() + " names no component";
    return std::nullopt;
  }
  return names;
}

const std::string* SeNames::field_type(const Record& record, const std::string& field) const {
  for (const Record* r = &record; r;) {
    auto it = r->fields.find(field);
    if (it != r->fields.end()) return &it->second;
    auto base = records_.find(r->base);
    r = base == records_.end() ? nullptr : &base->second;
  }
  return nullptr;
}

std::string SeNames::check_label(const json& label, const std::string& type,
                                 const std::string& where) const {
  if (!label.is_string()) return {};
  const auto& text = label.get_ref<const std::string&>();
  auto of_type = enums_.find(strip_optional(type));
  bool known = of_type != enums_.end() ? of_type->second.count(text) > 0 : labels_.count(text) > 0;
  if (known) return {};
  return where + ": the label " + text + " is not one of " +
         (of_type != enums_.end() ? of_type->first : std::string("the game's enumerations"));
}

std::string SeNames::check_value(const json& value, const std::string& type,
                                 const std::string& where) const {
  if (value.is_array()) {
    std::string element = element_of(type);
    for (const auto& v : value) {
      if (auto e = check_value(v, element, where + "[]"); !e.empty()) return e;
    }
    return {};
  }
  if (!value.is_object() || value.empty()) return {};
  const std::string& first = value.begin().key();
  if (first == "$enum") return check_label(value[first], type, where);
  if (first == "$bitfield") {
    for (const auto& label : value[first]) {
      if (auto e = check_label(label, type, where); !e.empty()) return e;
    }
    return {};
  }
  if (first == "$array") return check_value(value[first], type, where);
  if (first == "$map") {
    auto [key_type, value_type] = key_value_of(type);
    for (const auto& pair : value[first]) {
      if (!pair.is_array() || pair.size() != 2) continue;
      if (auto e = check_value(pair[0], key_type, where + " key"); !e.empty()) return e;
      if (auto e = check_value(pair[1], value_type, where + "[]"); !e.empty()) return e;
    }
    return {};
  }
  if (first[0] == '$') return {};  // entities, strings, raw tables, faults: no names inside
  auto record = records_.find(strip_optional(type));
  if (record == records_.end()) return {};  // a type the tables do not spell out
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string* field = field_type(record->second, it.key());
    if (!field) return where + ": " + record->first + " has no field " + it.key();
    if (auto e = check_value(*it, *field, where + "." + it.key()); !e.empty()) return e;
  }
  return {};
}

std::string SeNames::check_entity(const json& components) const {
  for (auto it = components.begin(); it != components.end(); ++it) {
    const std::string& name = it.key();
    if (name.empty() || name[0] == '$') continue;
    auto component = components_.find(name);
    if (component == components_.end()) return "no component " + name + " in the game";
    const json& value = *it;
    if (!value.is_object() || value.empty() || value.begin().key()[0] == '$') continue;
    for (auto f = value.begin(); f != value.end(); ++f) {
      const std::string* type = field_type(component->second, f.key());
      if (!type) return name + " has no field " + f.key() + " in the game";
      if (auto e = check_value(*f, *type, name + "." + f.key()); !e.empty()) return e;
    }
  }
  return {};
}

}  // namespace se_sim
