/*
 * Moves a Config between memory, JSON and the settings file. Loading parses strict JSON, passes it
 * through config_from_json and turns any failure into defaults; saving reports its failures and
 * writes the text made by serialize_config. The key names are spelled out separately in to_json,
 * config_from_json and serialize_config, so a new setting has to be added to all three.
 */
#include "core/app/settings.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace tallowmere {

Json to_json(const Config& config) {
  Json j = Json::object();
  j["apiBase"] = config.api_base;
  j["syncCode"] = config.sync_code;
  j["seDirOverride"] = config.se_dir_override;
  j["syncPreset"] = config.sync_preset;
  j["closeToTray"] = config.close_to_tray;
  j["startAtLogin"] = config.start_at_login;
  j["autoSession"] = config.auto_session;
  return j;
}

// Starts from the defaults and overwrites a member only when its key is present. The first value
// of the wrong type fails the whole read: {"closeToTray": 1} or {"apiBase": null} gives an error,
// not a partly filled Config.
Result<Config> config_from_json(const Json& value) {
  if (!value.is_object()) return fail("settings must be a JSON object");
  Config config;
  const std::pair<const char*, std::string Config::*> keys[] = {
      {"apiBase", &Config::api_base},
      {"syncCode", &Config::sync_code},
      {"seDirOverride", &Config::se_dir_override},
      {"syncPreset", &Config::sync_preset},
  };
  for (auto& [key, member] : keys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_string()) return fail(std::string(key) + " must be a string");
    config.*member = it->get<std::string>();
  }
  const std::pair<const char*, bool Config::*> switches[] = {
      {"closeToTray", &Config::close_to_tray},
      {"startAtLogin", &Config::start_at_login},
      {"autoSession", &Config::auto_session},
  };
  for (auto& [key, member] : switches) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return fail(std::string(key) + " must be true or false");
    config.*member = it->get<bool>();
  }
  return config;
}

std::string serialize_config(const Config& config) {
  // Dumping the text as a JSON value adds the quotes and the escapes, so a backslash in a Windows
  // path still reads back as itself.
  auto quoted = [](const std::string& s) { return Json(s).dump(); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return "{\n  \"apiBase\": " + quoted(config.api_base) +
         ",\n  \"syncCode\": " + quoted(config.sync_code) +
         ",\n  \"seDirOverride\": " + quoted(config.se_dir_override) +
         ",\n  \"syncPreset\": " + quoted(config.sync_preset) +
         ",\n  \"closeToTray\": " + flag(config.close_to_tray) +
         ",\n  \"startAtLogin\": " + flag(config.start_at_login) +
         ",\n  \"autoSession\": " + flag(config.auto_session) + "\n}";
}

fs::path config_path() {
  fs::path base = platform::roaming_app_data_dir().value_or(platform::temp_dir());
  return base / "tallowmere" / "config.json";
}

Config load_config(const fs::path& path) {
  // Another user's folder could hold anything; it is as good as none.
  if (platform::owned_by_other_user(path.parent_path())) return Config{};
  // A few short texts and switches never come near this; a larger file is not ours to load.
  auto bytes = read_file(path, MiB);
  if (!bytes) return Config{};
  auto value = parse_json_strict(*bytes);
  if (!value) return Config{};
  auto config = config_from_json(*value);
  // One value of the wrong type costs the whole file: its well-formed settings give way to the
  // defaults too.
  return config ? *config : Config{};
}

Result<void> save_config(const fs::path& path, const Config& config) {
  std::error_code ec;
  // The folder is prepared before anything is written, because the file holds the sync code;
  // unless it is Ready, the existing file stays untouched.
  switch (platform::prepare_private_dir(path.parent_path(), ec)) {
    case platform::PrivateDir::Ready:
      break;
    case platform::PrivateDir::OtherOwner:
      return fail("the settings folder " + path_to_text(path.parent_path()) +
                  " belongs to another user");
    case platform::PrivateDir::Failed:
      return fail(os_error_text(ec));
  }
  return write_file_atomic(path, serialize_config(config), FileAccess::OwnerOnly);
}

}  // namespace tallowmere
