#include "core/state.h"

#include "core/json.h"
#include "platform/platform.h"

namespace tallowmere {



const char* phase_name(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::Live:
      return "live";
    case SessionPhase::Paused:
      return "paused";
    default:
      return "idle";
  }
}

namespace {

template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const Config& config) {
  Json j = Json::object();
  j["apiBase"] = config.api_base;
  j["syncCode"] = config.sync_code;
  j["seDirOverride"] = config.se_dir_override;
  j["syncPreset"] = config.sync_preset;
  return j;
}

Json to_json(const StatusSnapshot& s) {
  Json j = Json::object();
  j["gameDetected"] = s.game_detected;
  j["seDir"] = optional_json(s.se_dir);
  j["gameBinDir"] = optional_json(s.game_bin_dir);
  j["snapshotFilePresent"] = s.snapshot_file_present;
  j["sessionPhase"] = s.session_phase;
  j["lastSeq"] = optional_json(s.last_seq);
  j["lastSyncAt"] = optional_json(s.last_sync_at);
  j["lastError"] = optional_json(s.last_error);
  j["injectorStatus"] = s.injector_status;
  j["injectorMessage"] = optional_json(s.injector_message);
  return j;
}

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
  return config;
}

std::string serialize_config(const Config& config) {
  auto quoted = [](const std::string& s) { return Json(s).dump(); };
  return "{\n  \"apiBase\": " + quoted(config.api_base) + ",\n  \"syncCode\": " +
         quoted(config.sync_code) + ",\n  \"seDirOverride\": " + quoted(config.se_dir_override) +
         ",\n  \"syncPreset\": " + quoted(config.sync_preset) + "\n}";
}

fs::path config_path() {
  fs::path base = platform::roaming_app_data_dir().value_or(platform::temp_dir());
  return base / "tallowmere" / "config.json";
}

Config load_config(const fs::path& path) {
  // Four short texts never come near this; a larger file is not ours to load.
  constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxConfigBytes) return Config{};
  auto bytes = read_file(path);
  if (!bytes) return Config{};
  auto value = parse_json_strict(*bytes);
  if (!value) return Config{};
  auto config = config_from_json(*value);
  return config ? *config : Config{};
}

Status save_config(const fs::path& path, const Config& config) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  return write_file_atomic(path, serialize_config(config), /*owner_only=*/true);
}

AppState::AppState(Config config, EventSink sink) : config_(std::move(config)), sink_(std::move(sink)) {}

Config AppState::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void AppState::set_config(Config config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

StatusSnapshot AppState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

SessionPhase AppState::phase() const {
  auto v = phase_.load();
  return v <= 2 ? static_cast<SessionPhase>(v) : SessionPhase::Idle;
}

void AppState::set_phase(SessionPhase phase) {
  phase_.store(static_cast<std::uint8_t>(phase));
  std::lock_guard lock(status_mutex_);
  status_.session_phase = phase_name(phase);
  if (phase == SessionPhase::Live) status_.last_error.reset();
}

StatusSnapshot AppState::change_status(const std::function<void(StatusSnapshot&)>& change) {
  std::lock_guard lock(status_mutex_);
  change(status_);
  return status_;
}

void AppState::update_status(const std::function<void(StatusSnapshot&)>& change) {
  emit_status(change_status(change));
}

void AppState::with_status(const std::function<void(const StatusSnapshot&)>& fn) const {
  std::lock_guard lock(status_mutex_);
  fn(status_);
}

void AppState::emit_status(const StatusSnapshot& snapshot) const {
  if (!sink_) return;
  try {
    sink_(STATUS_EVENT, to_json(snapshot));
  } catch (...) {
    // A page that is going away cannot take the event; the next emission carries newer state.
  }
}

}  // namespace tallowmere
