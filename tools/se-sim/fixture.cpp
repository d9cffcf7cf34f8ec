#include "fixture.h"

#include "se_names.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace se_sim {

namespace {

std::optional<json> read_json(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read fixture " + path.string();
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return json::parse(text.str());
  } catch (const json::exception& e) {
    error = "fixture " + path.string() + ": " + e.what();
    return std::nullopt;
  }
}

// A value with a directory or a .json extension is a path: it is tried from the working directory
// first, then beside the including file. A bare name works the other way round: "party" included
// from a/b.json is a/party.json if that exists, else party.json in `fixtures_dir`. `beside` is
// empty for the fixture that `load` was asked for.
std::filesystem::path resolve(const std::string& path_or_name,
                              const std::filesystem::path& fixtures_dir,
                              const std::filesystem::path& beside) {
  std::filesystem::path p(path_or_name);
  if (p.has_parent_path() || p.extension() == ".json") {
    if (p.is_relative() && !beside.empty() && !std::filesystem::exists(p)) return beside / p;
    return p;
  }
  std::filesystem::path local = beside / (path_or_name + ".json");
  if (!beside.empty() && std::filesystem::exists(local)) return local;
  return fixtures_dir / (path_or_name + ".json");
}

void substitute(json& node, const std::string& index) {
  if (node.is_string()) {
    std::string s = node.get<std::string>();
    for (std::size_t at = s.find("{i}"); at != std::string::npos; at = s.find("{i}", at)) {
      s.replace(at, 3, index);
      // The search resumes behind the inserted number: in "npc-{i}-{i}" with 12, the first hit is
      // at 4 and the next search starts at 6.
      at += index.size();
    }
    node = s;
  } else if (node.is_array()) {
    for (auto& v : node) substitute(v, index);
  } else if (node.is_object()) {
    // Keys may hold "{i}" too, and a key cannot be renamed in place, so the object is rebuilt. If
    // two keys become equal, the later value stays.
    json out = json::object();
    for (auto& [k, v] : node.items()) {
      json key = k;
      substitute(key, index);
      substitute(v, index);
      out[key.get<std::string>()] = std::move(v);
    }
    node = std::move(out);
  }
}

void expand_repeats(json& node) {
  if (node.is_array()) {
    json out = json::array();
    for (auto& v : node) {
      // Expansion applies to array elements that have both keys, since one element may become
      // several. With "$repeat" 3, an "$id" of "rat-{i}" gives rat-1, rat-2 and rat-3; a count of
      // 0 or less removes the element.
      if (v.is_object() && v.contains("$repeat") && v.contains("$each")) {
        int count = v["$repeat"].get<int>();
        for (int i = 1; i <= count; ++i) {
          json copy = v["$each"];
          substitute(copy, std::to_string(i));
          // The copy is numbered before its nested repeats expand, so "{i}" in an inner template
          // carries the outer number.
          expand_repeats(copy);
          out.push_back(std::move(copy));
        }
      } else {
        expand_repeats(v);
        out.push_back(std::move(v));
      }
    }
    node = std::move(out);
  } else if (node.is_object()) {
    for (auto& [k, v] : node.items()) expand_repeats(v);
  }
}

std::optional<json> load_tree(const std::string& path_or_name,
                              const std::filesystem::path& fixtures_dir,
                              const std::filesystem::path& beside, int depth, std::string& error) {
  // The requested fixture has depth 0, so a chain of eight includes still loads. Fixtures that
  // include each other end here instead of recursing forever.
  if (depth > 8) {
    error = "fixture includes nest too deeply";
    return std::nullopt;
  }
  auto path = resolve(path_or_name, fixtures_dir, beside);
  auto tree = read_json(path, error);
  if (!tree) return std::nullopt;
  if (!tree->is_object()) {
    error = "fixture " + path.string() + " is not a JSON object";
    return std::nullopt;
  }
  if (!tree->contains("include")) return tree;

  // The included fixture comes back complete, with its own includes merged. Its relative includes
  // are looked up beside itself, because each level passes on its own directory.
  auto base = load_tree((*tree)["include"].get<std::string>(), fixtures_dir, path.parent_path(),
                        depth + 1, error);
  if (!base) return std::nullopt;
  json overlay = std::move(*tree);
  overlay.erase("include");
  // The entities are taken out of the overlay and merged by "$id" below. Left in, they would
  // replace the base's whole array, as a merge patch does not merge arrays.
  json extra = overlay.contains("entities") ? overlay["entities"] : json::array();
  overlay.erase("entities");
  json& entities = (*base)["entities"];
  if (!entities.is_array()) entities = json::array();
  for (auto& e : extra) {
    auto same = std::find_if(entities.begin(), entities.end(), [&](const json& b) {
      return b.is_object() && e.is_object() && b.value("$id", "") == e.value("$id", "");
    });
    if (same != entities.end()) {
      // A merge patch goes key by key: a component named in the overlay is merged into the base's,
      // a null removes it, and an array replaces the old one whole.
      same->merge_patch(e);
    } else {
      entities.push_back(e);
    }
  }
  base->merge_patch(overlay);
  return base;
}

// The game's names, read once; null (and `error` set) when they cannot be read.
const SeNames* game_names(std::string& error) {
  // Declared before `names`, whose initialiser writes to it. Both are static, so a failed load is
  // not retried and later calls report the same text, while the returned pointer stays valid for
  // fixtures to keep.
  static std::string load_error;
  static const std::optional<SeNames> names = SeNames::load(SE_SIM_NAMES_FILE, load_error);
  if (!names) error = "fixture: the game's names: " + load_error;
  return names ? &*names : nullptr;
}

}  // namespace

void add_carried_items(json& tree, int per_member) {
  json& entities = tree["entities"];
  if (!entities.is_array() || per_member <= 0) return;
  // Copies, not references: the loop below appends to `entities`, which may move its elements.
  // Collecting first also keeps the new items from serving as patterns themselves.
  std::vector<json> kinds;
  std::vector<std::string> members;
  for (const auto& e : entities) {
    if (!e.is_object()) continue;
    if (e.contains("IsItem") && !e.contains("IsGold")) kinds.push_back(e);
    if (e.contains("PartyMember") && e.value("$id", "") != "") members.push_back(e["$id"]);
  }
  if (kinds.empty()) return;
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::string inventory = members[m] + "-inv-carried";
    json slots = json::array();
    for (int i = 0; i < per_member; ++i) {
      // The kinds are used in turn: with three kinds, items 0 to 4 copy kinds 0, 1, 2, 0, 1.
      json item = kinds[static_cast<std::size_t>(i) % kinds.size()];
      item.erase("InventoryMember");  // carried, not worn
      // A copy of a bag holds nothing: an inventory has one holder, the fixture's own bag.
      item.erase("InventoryOwner");
      std::string id = members[m] + "-carried-" + std::to_string(i + 1);
      item["$id"] = id;
      char uuid[40];
      // Member and item number keep the UUIDs of the added items apart: the second member's third
      // item gets 00000002-0000-4000-8000-000000000003. The text is 36 characters and its
      // terminator, within the buffer.
      std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(m + 1),
                    static_cast<unsigned>(i + 1));
      item["Uuid"] = {{"EntityUuid", uuid}};
      // Quantities run from 1 to 7 and start over, so item 7 has 1 again; the values below run
      // from 5 to 304.
      item["InventoryStack"] = {{"Entries", json::array({{{"Quantity", 1 + i % 7}}})}};
      if (item.contains("Value") && item["Value"].is_object()) item["Value"]["Value"] = 5 + i % 300;
      entities.push_back(std::move(item));
      slots.push_back(json::array({i, {{"Item", {{"$entity", id}}}}}));
    }
    entities.push_back({{"$id", inventory},
                        {"InventoryData", {{"Type", {{"$enum", "Main"}}}, {"Flags", 0}}},
                        {"InventoryContainer", {{"Items", {{"$map", std::move(slots)}}}}}});
    // The member is looked up again by id, since the appends above may have moved it. Missing or
    // mistyped parts of its owner component are created, and inventories it already has stay in
    // front.
    for (auto& e : entities) {
      if (!e.is_object() || e.value("$id", "") != members[m]) continue;
      json& owner = e["InventoryOwner"];
      if (!owner.is_object()) owner = json::object();
      if (!owner["Inventories"].is_array()) owner["Inventories"] = json::array();
      owner["Inventories"].push_back({{"$entity", inventory}});
      break;
    }
  }
}

std::optional<Fixture> Fixture::load(const std::string& path_or_name,
                                     const std::filesystem::path& fixtures_dir, std::string& error,
                                     int carried_items) {
  auto tree = load_tree(path_or_name, fixtures_dir, {}, 0, error);
  if (!tree) return std::nullopt;
  try {
    // Repeats go first, so that party members and items made by them count for the carried items.
    expand_repeats(*tree);
    add_carried_items(*tree, carried_items);
  } catch (const json::exception& e) {
    error = std::string("fixture: bad $repeat: ") + e.what();
    return std::nullopt;
  }
  if (!(*tree)["entities"].is_array()) (*tree)["entities"] = json::array();
  for (const auto& e : (*tree)["entities"]) {
    if (!e.is_object() || !e.contains("$id") || !e["$id"].is_string()) {
      error = "fixture: every entity needs a text \"$id\"";
      return std::nullopt;
    }
    // The search runs over the entity's serialised text, so it finds the quoted word at any depth.
    if (e.dump().find("\"$handle\"") != std::string::npos) {
      error = "fixture: entity " + e["$id"].get<std::string>() +
              " holds a bare handle; the game hands out entity objects ($entity)";
      return std::nullopt;
    }
  }
  const SeNames* names = game_names(error);
  if (!names) return std::nullopt;
  for (auto& e : (*tree)["entities"]) {
    std::string unknown = names->check_entity(e);
    if (!unknown.empty()) {
      error = "fixture: entity " + e["$id"].get<std::string>() + ": " + unknown;
      return std::nullopt;
    }
  }
  Fixture f;
  f.names_ = names;
  f.root_ = std::move(*tree);
  // Must follow the move into `root_`, as the tables hold pointers to its elements. Moving the
  // fixture out keeps them valid, because the array's storage moves along; a copy's pointers would
  // still lead into the source.
  f.index();
  return f;
}

void Fixture::index() {
  entities_.clear();
  ids_.clear();
  by_id_.clear();
  by_uuid_.clear();
  by_net_id_.clear();
  carriers_.clear();
  for (auto& e : root_["entities"]) {
    std::size_t i = entities_.size();
    entities_.push_back(&e);
    ids_.push_back(e["$id"].get<std::string>());
    // With a repeated "$id", the later entity is the one found by id, though both keep their
    // numbers.
    by_id_[ids_.back()] = i;
    for (auto& [name, value] : e.items()) {
      // Names starting with "$", such as "$id" and "$netId", are fixture data and not components.
      if (name.empty() || name[0] == '$') continue;
      carriers_[name].push_back(i);
    }
    auto uuid = e.find("Uuid");
    if (uuid != e.end() && uuid->is_object()) {
      auto u = uuid->find("EntityUuid");
      if (u != uuid->end() && u->is_string()) by_uuid_[u->get<std::string>()] = i;
    }
    auto net_id = e.find("$netId");
    if (net_id != e.end() && net_id->is_number_integer()) by_net_id_[net_id->get<long long>()] = i;
  }
  // A second pass, once `by_id_` is full, so that a reference may name an entity further down.
  for (auto* e : entities_) resolve_references(*e);
}

// Entity references carry the index of their entity ("$index", -1 for none), so handing one out
// needs no lookup by name.
void Fixture::resolve_references(json& node) {
  if (node.is_array()) {
    for (auto& v : node) resolve_references(v);
    return;
  }
  if (!node.is_object()) return;
  auto ref = node.find("$entity");
  if (ref != node.end() && ref->is_string()) {
    auto at = by_id_.find(ref->get_ref<const std::string&>());
    node["$index"] = at == by_id_.end() ? -1 : static_cast<long long>(at->second);
    return;
  }
  for (auto& [k, v] : node.items()) resolve_references(v);
}

std::optional<std::size_t> Fixture::find_id(const std::string& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// The list belongs to the tables, so a successful `patch` invalidates the pointer.
const std::vector<std::size_t>* Fixture::with_component(const std::string& name) const {
  auto it = carriers_.find(name);
  return it == carriers_.end() ? nullptr : &it->second;
}

std::optional<std::size_t> Fixture::find_net_id(long long net_id) const {
  auto it = by_net_id_.find(net_id);
  if (it == by_net_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> Fixture::find_uuid(const std::string& uuid) const {
  auto it = by_uuid_.find(uuid);
  if (it == by_uuid_.end()) return std::nullopt;
  return it->second;
}

const json& Fixture::section(const char* name) const {
  // Static, so the reference returned for an absent section stays valid.
  static const json empty = json::object();
  auto it = root_.find(name);
  return it == root_.end() ? empty : *it;
}

bool Fixture::patch(const std::string& id, const std::string& pointer, const json& value,
                    std::string& error) {
  auto at = find_id(id);
  if (!at) {
    error = "no entity " + id;
    return false;
  }
  try {
    json::json_pointer ptr(pointer);
    // The change is made and checked on a copy, so a bad pointer or an unknown name leaves the
    // entity as it was.
    json entity = *entities_[*at];
    if (value.is_null()) {
      if (ptr.empty()) throw std::invalid_argument("cannot remove the entity");
      // `at` throws when the parent is missing, which ends as an error; removing an absent key
      // from an object that exists succeeds without effect.
      json& parent = entity.at(ptr.parent_pointer());
      if (parent.is_array()) {
        parent.erase(static_cast<std::size_t>(std::stoul(ptr.back())));
      } else {
        parent.erase(ptr.back());
      }
    } else {
      entity[ptr] = value;
    }
    std::string unknown = names_->check_entity(entity);
    if (!unknown.empty()) {
      error = unknown;
      return false;
    }
    *entities_[*at] = std::move(entity);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Reached on success alone, so a refused change makes no object stale. The tables are rebuilt
  // because the change may add or remove a component, a UUID or a reference.
  ++generation_;
  index();
  return true;
}

}  // namespace se_sim
