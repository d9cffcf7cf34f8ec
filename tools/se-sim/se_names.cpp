/*
 * Loads a text table of components, records and enumerations, then holds a fixture entity's JSON
 * against it. load fills the tables; check_entity goes through the components, check_fields finds
 * the declared type of each field, and check_value picks a test by that type, calling itself for
 * array elements and map pairs and check_fields for records. Results are texts: an empty one means
 * the value fits, and the first other one ends the walk and carries the path built on the way
 * down. The walk also writes, since a bitfield that passes gets its "$type".
 */
#include "se_names.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace se_sim {

using nlohmann::json;

namespace {

// "Guid?" → "Guid".
std::string strip_optional(std::string type) {
  // check_value keeps the declared text beside this stripped one, because the mark decides whether
  // null fits and belongs in the message.
  if (!type.empty() && type.back() == '?') type.pop_back();
  return type;
}

// "X[]" → "X"; empty for a type that is no array.
std::string element_of(const std::string& type) {
  // The size test keeps a bare "[]" from counting as an array. One pair comes off per call:
  // "int32[][]" gives "int32[]", and check_value's recursion takes off the next.
  if (type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0) {
    return type.substr(0, type.size() - 2);
  }
  return {};
}

// "table<K,V>" → {K, V}; empty for a type that is no map.
std::pair<std::string, std::string> key_value_of(const std::string& type) {
  if (type.rfind("table<", 0) != 0 || type.back() != '>') return {};
  // 7 is the six characters of "table<" plus the closing ">": "table<int32,string>" has 19
  // characters, so 12 remain, "int32,string".
  std::string inner = type.substr(6, type.size() - 7);
  // Commas inside a nested type must not split the pair: in "Map<A,B>,C" the first comma stands at
  // depth 1 and is passed over, the second splits into "Map<A,B>" and "C".
  int depth = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '<') ++depth;
    if (inner[i] == '>') --depth;
    if (inner[i] == ',' && depth == 0) return {inner.substr(0, i), inner.substr(i + 1)};
  }
  return {};
}

// The tag of a tagged value ("$entity", "$enum", …); empty for any other value.
std::string tag_of(const json& value) {
  if (!value.is_object() || value.empty()) return {};
  // The JSON object keeps its keys sorted, and "$" sorts before letters and digits, so looking at
  // the first key is enough to find a tag beside ordinary fields.
  const std::string& first = value.begin().key();
  return first[0] == '$' ? first : std::string();
}

// Whether a JSON number fits "intN" or "uintN"; nullopt for a type that is neither.
std::optional<bool> fits_integer(const json& value, const std::string& type) {
  bool is_unsigned = type.rfind("uint", 0) == 0;
  std::string bits_text = type.substr(is_unsigned ? 4 : 3);
  if (!is_unsigned && type.rfind("int", 0) != 0) return std::nullopt;
  // Comparing with the four widths keeps other words away from stoi: "integer" leaves "eger" and
  // comes back as nullopt, so check_value goes on to its other types.
  if (bits_text != "8" && bits_text != "16" && bits_text != "32" && bits_text != "64") {
    return std::nullopt;
  }
  int bits = std::stoi(bits_text);
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined. Below that the
    // limits come from the shift: 255 for uint8, 127 for int8.
    if (bits == 64) return is_unsigned || v <= static_cast<std::uint64_t>(INT64_MAX);
    return v <=
           (is_unsigned ? (std::uint64_t{1} << bits) - 1 : (std::uint64_t{1} << (bits - 1)) - 1);
  }
  // A float is refused even when it is whole, so 3.0 does not fit int32.
  if (!value.is_number_integer()) return false;
  std::int64_t v = value.get<std::int64_t>();
  if (is_unsigned) return v >= 0 && (bits == 64 || v < (std::int64_t{1} << bits));
  if (bits == 64) return true;
  // Two's complement has one more negative value: int8 takes -128 to 127.
  return v >= -(std::int64_t{1} << (bits - 1)) && v < (std::int64_t{1} << (bits - 1));
}

bool is_text_type(const std::string& type) {
  return type == "FixedString" || type == "string" || type == "STDString" || type == "Guid";
}

std::string shown(const json& value) {
  std::string text = value.dump();
  // 57 characters and three dots make 60, the longest text a message quotes.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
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
        // The third word of a record line is its base, with "-" for none; the fields come after
        // it. A component line has no such word.
        words >> record.base;
        if (record.base == "-") record.base.clear();
      }
      for (std::string field; words >> field;) {
        auto colon = field.find(':');
        // The first colon splits name from type, so "Level:int32?" gives "Level" and "int32?".
        // Words end at white space, so a type must be written without spaces, maps included.
        record.fields[field.substr(0, colon)] =
            colon == std::string::npos ? std::string() : field.substr(colon + 1);
      }
      (kind == "component" ? names.components_ : names.records_)[name] = std::move(record);
    } else if (kind == "enum" || kind == "bitmask") {
      // A second line with the same name adds its labels to the entry, whereas a repeated
      // component or record replaces the earlier one.
      auto& e = names.enums_[name];
      e.bitmask = kind == "bitmask";
      for (std::string label; words >> label;) {
        e.labels.insert(label);
        // The common set serves check_label for types that have no entry in enums_.
        names.labels_.insert(label);
      }
    }
  }
  // Lines of an unknown kind are skipped silently, so a wrong file would show up here, as a table
  // without components.
  if (names.components_.empty()) {
    error = file.string() + " names no component";
    return std::nullopt;
  }
  return names;
}

const std::unordered_set<std::string>* SeNames::bitmask_labels(const std::string& name) const {
  auto it = enums_.find(name);
  return it != enums_.end() && it->second.bitmask ? &it->second.labels : nullptr;
}

const std::string* SeNames::field_type(const Record& record, const std::string& field) const {
  // The record's own fields come before its base's, so a redeclared field hides the inherited one.
  // The walk ends at a base that is not in records_, hence bases must not form a loop.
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
  if (!label.is_string()) return where + ": a label must be a text, not " + shown(label);
  const auto& text = label.get_ref<const std::string&>();
  // A listed enumeration accepts its own labels alone; for an unlisted type a label of any
  // enumeration will do.
  auto of_type = enums_.find(type);
  bool known =
      of_type != enums_.end() ? of_type->second.labels.count(text) > 0 : labels_.count(text) > 0;
  if (known) return {};
  return where + ": the label " + text + " is not one of " +
         (of_type != enums_.end() ? of_type->first : std::string("the game's enumerations"));
}

std::string SeNames::check_fields(json& value, const Record& record,
                                  const std::string& where) const {
  for (auto it = value.begin(); it != value.end(); ++it) {
    // "$class" is the tag of a record and not a field. Other "$" keys get no exception here and
    // are looked up like fields.
    if (it.key() == "$class") continue;
    const std::string* field = field_type(record, it.key());
    if (!field) return where + " has no field " + it.key() + " in the game";
    if (auto e = check_value(*it, *field, where + "." + it.key()); !e.empty()) return e;
  }
  return {};
}

std::string SeNames::check_value(json& value, const std::string& declared,
                                 const std::string& where) const {
  const std::string tag = tag_of(value);
  if (tag == "$raise") return {};  // reading it raises, whatever the field holds
  const std::string type = strip_optional(declared);
  auto unfit = [&] { return where + ": " + shown(value) + " is not a " + declared; };
  if (value.is_null()) return declared.back() == '?' ? std::string() : unfit();

  if (std::string element = element_of(type); !element.empty()) {
    // An array comes plain or as {"$array": [...]}; another tag leaves the pointer null. The
    // pointer is not const because bitfields among the elements may need marking.
    json* elements = tag == "$array" ? &value[tag] : tag.empty() ? &value : nullptr;
    if (!elements || !elements->is_array()) return unfit();
    for (auto& v : *elements) {
      if (auto e = check_value(v, element, where + "[]"); !e.empty()) return e;
    }
    return {};
  }
  if (auto [key_type, value_type] = key_value_of(type); !key_type.empty()) {
    // JSON keys are texts, so a map is a list of pairs that allows other keys: {"$map": [[1,
    // "a"]]} fits table<int32,string>. The tag is compared first because value[tag] would insert a
    // missing key.
    if (tag != "$map" || !value[tag].is_array()) return unfit();
    for (auto& pair : value[tag]) {
      if (!pair.is_array() || pair.size() != 2)
        return where + ": a map entry is a [key, value] pair";
      if (auto e = check_value(pair[0], key_type, where + " key"); !e.empty()) return e;
      if (auto e = check_value(pair[1], value_type, where + "[]"); !e.empty()) return e;
    }
    return {};
  }
  if (auto fits = fits_integer(value, type)) return *fits ? std::string() : unfit();
  if (type == "number" || type == "float" || type == "double") {
    return value.is_number() || tag == "$number" ? std::string() : unfit();
  }
  if (type == "boolean" || type == "bool") return value.is_boolean() ? std::string() : unfit();
  if (is_text_type(type)) return value.is_string() ? std::string() : unfit();
  if (type == "EntityHandle") return tag == "$entity" ? std::string() : unfit();
  if (type == "TranslatedString") return tag == "$tstring" ? std::string() : unfit();
  if (auto e = enums_.find(type); e != enums_.end()) {
    // The tag has to match the kind, so a single "$enum" label is refused for a bitmask field.
    if (tag != (e->second.bitmask ? "$bitfield" : "$enum")) return unfit();
    if (!e->second.bitmask) return check_label(value[tag], type, where);
    if (!value[tag].is_array()) return unfit();
    for (const auto& label : value[tag]) {
      if (auto error = check_label(label, type, where); !error.empty()) return error;
    }
    // Set once the labels have passed. "$type" sorts after "$bitfield", so tag_of still finds the
    // right tag if the value is checked again.
    value["$type"] = type;
    return {};
  }
  if (auto record = records_.find(type); record != records_.end()) {
    if (!value.is_object() || (!tag.empty() && tag != "$class")) return unfit();
    return check_fields(value, record->second, where);
  }
  // A type the tables do not spell out (vectors, sets, variants): only its labels are known.
  if (tag == "$enum") return check_label(value[tag], type, where);
  if (tag == "$bitfield" && value[tag].is_array()) {
    for (const auto& label : value[tag]) {
      if (auto e = check_label(label, type, where); !e.empty()) return e;
    }
  }
  return {};
}

std::string SeNames::check_entity(json& components) const {
  for (auto it = components.begin(); it != components.end(); ++it) {
    const std::string& name = it.key();
    if (name.empty() || name[0] == '$') continue;
    auto component = components_.find(name);
    if (component == components_.end()) return "no component " + name + " in the game";
    json& value = *it;
    // Fields are checked for plain untagged objects; a tagged component or one that is no object
    // passes on its name.
    if (!value.is_object() || !tag_of(value).empty()) continue;
    if (auto e = check_fields(value, component->second, name); !e.empty()) return e;
  }
  return {};
}

}  // namespace se_sim
