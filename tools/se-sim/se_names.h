// The names the game's Script Extender knows: its entity components with their fields and types,
// the records those fields hold and its enumerations and bitmasks with their labels (se_names.txt,
// generated from tables taken from its source). A fixture that names anything else, or gives a
// field a value of another type, is refused, so that the stand-in never offers the mod something
// the game does not have.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace se_sim {

class SeNames {
 public:
  static std::optional<SeNames> load(const std::filesystem::path& file, std::string& error);

  // The first name in the entity's components that the game does not know, or the first value
  // whose type does not fit its field, said with where it is; empty when all is as in the game.
  // Each bitmask value is marked with its bitmask's name ("$type"), which the stand-in needs to
  // tell an unknown label from one that is not set.
  std::string check_entity(nlohmann::json& components) const;

  bool is_component(const std::string& name) const { return components_.count(name) > 0; }
  // The labels of a bitmask; null for a name that is none.
  const std::unordered_set<std::string>* bitmask_labels(const std::string& name) const;

 private:
  struct Record {
    std::string base;
    std::unordered_map<std::string, std::string> fields;  // name → type
  };
  struct Enumeration {
    bool bitmask = false;
    std::unordered_set<std::string> labels;
  };

  const std::string* field_type(const Record& record, const std::string& field) const;
  std::string check_fields(nlohmann::json& value, const Record& record,
                           const std::string& where) const;
  std::string check_value(nlohmann::json& value, const std::string& type,
                          const std::string& where) const;
  std::string check_label(const nlohmann::json& label, const std::string& type,
                          const std::string& where) const;

  std::unordered_map<std::string, Record> components_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, Enumeration> enums_;  // and bitmasks
  std::unordered_set<std::string> labels_;              // of them all
};

}  // namespace se_sim
