// The names the game's Script Extender knows: its entity components with their fields, the records
// those fields hold and its enumerations and bitmasks with their labels (se_names.txt, generated
// from tables taken from its source). A fixture that names anything else is refused, so that the
// stand-in never offers the mod something the game does not have.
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

  // The first name in the entity's components that the game does not know, said with where it
  // is; empty when every name is known.
  std::string check_entity(const nlohmann::json& components) const;

 private:
  struct Record {
    std::string base;
    std::unordered_map<std::string, std::string> fields;  // name → type
  };

  const std::string* field_type(const Record& record, const std::string& field) const;
  std::string check_value(const nlohmann::json& value, const std::string& type,
                          const std::string& where) const;
  std::string check_label(const nlohmann::json& label, const std::string& type,
                          const std::string& where) const;

  std::unordered_map<std::string, Record> components_;
  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, std::unordered_set<std::string>> enums_;  // and bitmasks
  std::unordered_set<std::string> labels_;                                  // of them all
};

}  // namespace se_sim
