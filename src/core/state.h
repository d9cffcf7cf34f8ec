// The one shared object: the user's settings, the status record the page shows, and the session
// phase. Settings and status each have their own lock; no code holds both at once, and neither is
// held across a wait, a file access or a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

#include "core/fs.h"
#include "core/result.h"

namespace tallowmere {

inline constexpr const char* DEFAULT_API_BASE = "http://127.0.0.1:3000";

struct Config {
  std::string api_base = DEFAULT_API_BASE;
  std::string sync_code;
  std::string se_dir_override;
  std::string sync_preset = "normal";

  bool operator==(const Config&) const = default;
};

enum class SessionPhase : std::uint8_t { Idle = 0, Live = 1, Paused = 2 };

const char* phase_name(SessionPhase phase);

struct StatusSnapshot {
  bool game_detected = false;
  std::optional<std::string> se_dir;
  std::optional<std::string> game_bin_dir;
  bool snapshot_file_present = false;
  std::string session_phase = "idle";
  std::optional<std::uint64_t> last_seq;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::string injector_status;
  std::optional<std::string> injector_message;

  bool operator==(const StatusSnapshot&) const = default;
};

Json to_json(const Config& config);
Json to_json(const StatusSnapshot& status);

// Reads a Config from a JSON value: an object whose listed keys, where present, hold strings.
// Missing keys take their defaults, other keys are ignored. Anything else is an error.
Result<Config> config_from_json(const Json& value);

// The settings file's bytes: two-space indented, keys in their fixed order, no final newline.
std::string serialize_config(const Config& config);

// "tallowmere/config.json" under the roaming application-data folder, or under the temporary
// folder when that cannot be determined.
fs::path config_path();

// Never fails: a missing, unreadable or malformed file gives the defaults and is left alone.
Config load_config(const fs::path& path);
// Replaces the file atomically, readable by its owner only. Errors carry the OS description.
Status save_config(const fs::path& path, const Config& config);

// Where status events go: the window's page, the headless agent's stdout, or a test's recorder.
using EventSink = std::function<void(const std::string& name, const Json& payload)>;

inline constexpr const char* STATUS_EVENT = "sync://status";

class AppState {
 public:
  AppState(Config config, EventSink sink);

  Config config() const;
  void set_config(Config config);

  StatusSnapshot status() const;
  SessionPhase phase() const;

  // Stores the phase, mirrors its name into the status and clears lastError when entering live.
  // Emits nothing: the sync worker pushes the record at the end of its cycle.
  void set_phase(SessionPhase phase);

  // Changes status fields under the lock, then emits a copy of the whole record.
  void update_status(const std::function<void(StatusSnapshot&)>& change);
  // Changes status fields under the lock without emitting; returns the copy taken under the lock.
  StatusSnapshot change_status(const std::function<void(StatusSnapshot&)>& change);
  // Runs `fn` with the status record under the lock (the commands write or remove the flag there).
  void with_status(const std::function<void(const StatusSnapshot&)>& fn) const;

  void emit_status(const StatusSnapshot& snapshot) const;

 private:
  mutable std::mutex config_mutex_;
  Config config_;
  mutable std::mutex status_mutex_;
  StatusSnapshot status_;
  std::atomic<std::uint8_t> phase_{0};
  EventSink sink_;
};

}  // namespace tallowmere
