// The one shared object: the settings in force, the status record the page shows with the last
// discovery's paths beside it, and the session phase. Settings and status each have their own lock;
// no code holds both at once, and neither is held across a wait, a file access or a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/settings.h"
#include "core/bridge/discovery.h"
#include "protocol/json.h"

namespace tallowmere {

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

Json to_json(const StatusSnapshot& status);

// Where status events go: the window's page, the headless agent's stdout, or a test's recorder.
using EventSink = std::function<void(const std::string& name, const Json& payload)>;

inline constexpr const char* STATUS_EVENT = "sync://status";

// Whether a status change goes to the sink at once. The sync worker changes fields during its
// cycle without emitting and pushes the whole record at the end.
enum class Emit : bool { No, Yes };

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
  // Counts the sessions started (live after idle) and the live periods (live after idle or
  // paused). A worker that compares them from cycle to cycle notices a Stop and Start, or a
  // Pause and Resume, that fell between two of its cycles.
  std::uint64_t sessions_started() const { return sessions_.load(); }
  std::uint64_t live_periods() const { return live_periods_.load(); }
  // Called after every phase change, on the thread that made it and under a lock of its own, so
  // it must be short (the live streamer's wake-up). Setting another, or none, waits for a call in
  // progress.
  void set_phase_listener(std::function<void()> listener);

  // Changes status fields under the lock and returns the copy of the whole record taken there;
  // with Emit::Yes that copy is also emitted (after the lock is released).
  StatusSnapshot update_status(Emit emit, const std::function<void(StatusSnapshot&)>& change);
  // Emits a copy of the whole record as it is now.
  void emit_status();

  // Called with every record that goes to the sink, in the same order, on the emitting thread and
  // under the emission lock: it must be short. Add observers before the workers start.
  void add_status_observer(std::function<void(const StatusSnapshot&)> observer);

  // The last discovery step's results as paths. The status record shows the same as text, for the
  // page only: whoever needs a folder takes it from here.
  Discovery discovery() const;
  // Stores a discovery step's results and writes gameDetected, gameBinDir and seDir from them, in
  // the same change as `change` (for the fields that go with them); otherwise as update_status.
  StatusSnapshot publish_discovery(const Discovery& found, Emit emit,
                                   const std::function<void(StatusSnapshot&)>& change = {});

  // Held across each change of the session (the flag, the phase, the session action) and each
  // refresh of the flag, so that one never sees another half done. Never the status lock: that one
  // is not held across a file access.
  std::unique_lock<std::mutex> lock_session() const { return std::unique_lock(session_mutex_); }

 private:
  // Sends the copy unless a newer record has gone out already: events reach the page in the
  // order of the changes.
  void publish(const StatusSnapshot& copy, std::uint64_t version);

  mutable std::mutex config_mutex_;
  Config config_;
  mutable std::mutex status_mutex_;
  StatusSnapshot status_;
  Discovery discovery_;               // under status_mutex_
  std::uint64_t status_version_ = 0;  // under status_mutex_
  std::mutex emit_mutex_;
  std::uint64_t emitted_version_ = 0;                                  // under emit_mutex_
  std::vector<std::function<void(const StatusSnapshot&)>> observers_;  // under emit_mutex_
  mutable std::mutex session_mutex_;
  std::mutex listener_mutex_;
  std::function<void()> phase_listener_;  // under listener_mutex_
  std::atomic<std::uint8_t> phase_{0};
  std::atomic<std::uint64_t> sessions_{0};
  std::atomic<std::uint64_t> live_periods_{0};
  EventSink sink_;
};

}  // namespace tallowmere
