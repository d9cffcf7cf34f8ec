// The user's settings: the Config record, its JSON form and the file it lives in.
#pragma once

#include <string>

#include "protocol/fs.h"
#include "protocol/json.h"
#include "protocol/result.h"

namespace tallowmere {

inline constexpr const char* DEFAULT_API_BASE = "http://127.0.0.1:3000";

struct Config {
  std::string api_base = DEFAULT_API_BASE;
  std::string sync_code;
  std::string se_dir_override;
  std::string sync_preset = "normal";
  // Companion behaviour; each is off unless the player turns it on.
  bool close_to_tray = false;
  bool start_at_login = false;
  bool auto_session = false;

  bool operator==(const Config&) const = default;
};

Json to_json(const Config& config);

// Reads a Config from a JSON value: an object whose listed keys, where present, hold strings (the
// three switches: booleans). Missing keys take their defaults, other keys are ignored. Anything
// else is an error.
Result<Config> config_from_json(const Json& value);

// The settings file's bytes: two-space indented, keys in their fixed order, no final newline.
std::string serialize_config(const Config& config);

// "tallowmere/config.json" under the roaming application-data folder, or under the temporary
// folder when that cannot be determined.
fs::path config_path();

// Never fails: a missing, unreadable or malformed file gives the defaults and is left alone.
Config load_config(const fs::path& path);
// Replaces the file atomically, readable by its owner only. Errors carry the OS description.
Result<void> save_config(const fs::path& path, const Config& config);

}  // namespace tallowmere
