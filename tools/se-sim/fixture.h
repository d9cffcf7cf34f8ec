// The game world the stand-in serves: entities with their components, static data, stats entries,
// localisation and the mod load order, read from a JSON fixture.
//
// Component values use a few tagged objects for what JSON cannot say by itself:
//   {"$entity": "id"}                   an entity object; "" is a null handle (nil), an id of no
//                                       entity one whose entity is gone (no components); the game
//                                       has no bare handles
//   {"$enum": "Label", "value": 3}      an enumeration value
//   {"$bitfield": ["A", "B"]}           a bitfield with the labels that are set (loading adds
//                                       "$type", its bitmask's name)
//   {"$tstring": "h…", "text": "…"}     a translated string (Get() and Handle.Handle)
//   {"$array": [...], "base": 0, "length": "ok|zero|raise", "outOfRange": "nil|raise"}
//   {"$map": [[key, value], ...]}       a map whose keys may be handles, entities or enums
//   {"$table": [...] or {...}}          a plain Lua table instead of an engine object
//   {"$bytes": "base64"}                a byte string
//   {"$number": "nan|inf|-inf"}         a number JSON cannot hold
//   {"$raise": "message"}               reading this value raises a Lua error
//   {"$class": "Name", ...}             an object with an explicit class name
// An array element {"$repeat": N, "$each": template} stands for N copies of the template with
// "{i}" in its strings replaced by 1..N. A fixture may name another under "include" and add or
// override entities ("$id") and the other sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "se_names.h"

namespace se_sim {

using nlohmann::json;

class Fixture {
 public:
  // Loads a fixture by path, or by name from `fixtures_dir` ("party" → fixtures_dir/party.json).
  // With `carried_items`, every party member also carries that many more items in an inventory
  // of its own, copies of the fixture's items (`add_carried_items`).
  static std::optional<Fixture> load(const std::string& path_or_name,
                                     const std::filesystem::path& fixtures_dir, std::string& error,
                                     int carried_items = 0);

  std::size_t entity_count() const { return entities_.size(); }
  const std::string& entity_id(std::size_t index) const { return ids_[index]; }
  const json& components(std::size_t index) const { return (*entities_[index]); }
  json& components(std::size_t index) { return (*entities_[index]); }
  std::optional<std::size_t> find_id(const std::string& id) const;
  std::optional<std::size_t> find_uuid(const std::string& uuid) const;
  // An entity by the network id an entity may give as "$netId".
  std::optional<std::size_t> find_net_id(long long net_id) const;
  // Whether the game has a component of that name; reading one that an entity lacks gives nil,
  // any other name raises.
  bool is_component_name(const std::string& name) const { return names_->is_component(name); }
  // The entities that carry a component, in fixture order; null for a name none carries.
  const std::vector<std::size_t>* with_component(const std::string& name) const;

  const json& section(const char* name) const;  // "staticData", "stats", "loca", "mods", …

  // Changes a value below an entity (JSON pointer into its components); a null `value` removes
  // it. Every object handed out before becomes stale.
  bool patch(const std::string& id, const std::string& pointer, const json& value,
             std::string& error);
  std::uint32_t generation() const { return generation_; }
  // What the game knows, which every entity of the fixture was checked against.
  const SeNames& names() const { return *names_; }

 private:
  void index();
  void resolve_references(json& node);

  const SeNames* names_ = nullptr;
  json root_;
  std::vector<json*> entities_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_uuid_;
  std::unordered_map<long long, std::size_t> by_net_id_;
  std::unordered_map<std::string, std::vector<std::size_t>> carriers_;
  std::uint32_t generation_ = 1;
};

// A late-game pack made from a fixture's own items: each party member (an entity with
// PartyMember) gets one more inventory holding `per_member` items, copies of the fixture's items
// in turn (gold left out), each with an id, a UUID, a quantity and a value of its own; a copy of
// a container is an empty one.
void add_carried_items(json& tree, int per_member);

}  // namespace se_sim
