/*
 * Keeps the settings, the status record and the session phase for threads to share, and turns the
 * record into JSON for the event sink. Readers get copies taken under a lock, except in
 * with_status, whose callback sees the record itself. The phase is an atomic, read without a lock,
 * and set_phase copies its name into the record.
 */
#include "core/state.h"

#include <utility>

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
  // An absent value becomes null, so its key is still in the object.
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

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
  // The atomic is set before the lock is taken, so for a moment phase() can be ahead of the
  // record's session_phase.
  phase_.store(static_cast<std::uint8_t>(phase));
  std::lock_guard lock(status_mutex_);
  status_.session_phase = phase_name(phase);
  if (phase == SessionPhase::Live) status_.last_error.reset();
}

StatusSnapshot AppState::update_status(Emit emit,
                                       const std::function<void(StatusSnapshot&)>& change) {
  StatusSnapshot copy;
  {
    std::lock_guard lock(status_mutex_);
    // The callback runs under status_mutex_, which isn't recursive, so it must not call status(),
    // set_phase() or update_status().
    change(status_);
    copy = status_;
  }
  // Emitting the copy after unlocking lets the sink call status() without a deadlock.
  if (emit == Emit::Yes) emit_status(copy);
  return copy;
}

void AppState::with_status(const std::function<void(const StatusSnapshot&)>& fn) const {
  std::lock_guard lock(status_mutex_);
  fn(status_);
}

void AppState::emit_status(const StatusSnapshot& snapshot) const {
  if (!sink_) return;
  try {
    // to_json runs inside the try too, so a failure to build the payload is dropped as well.
    sink_(STATUS_EVENT, to_json(snapshot));
  } catch (...) {
    // A page that is going away cannot take the event; the next emission carries newer state.
  }
}

}  // namespace tallowmere
