/*
 * Holds the settings, session phase, status record and last discovery behind locks, and hands
 * status records to the observers and the sink. A change to the status raises status_version_
 * under status_mutex_; publish() then works on a copy under emit_mutex_, after status_mutex_ is
 * released, and uses the version to drop a copy that a newer one has overtaken. set_phase raises
 * the version but publishes nothing, so the new phase goes out with the next emit_status or
 * emitting update.
 */
#include "core/app/state.h"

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

AppState::AppState(Config config, EventSink sink)
    : config_(std::move(config)), sink_(std::move(sink)) {}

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
  // Only 0 to 2 are cast back to a phase; a larger number reads as Idle.
  return v <= 2 ? static_cast<SessionPhase>(v) : SessionPhase::Idle;
}

void AppState::set_phase(SessionPhase phase) {
  // The counts change before the phase, so a worker that sees the new phase sees them too.
  SessionPhase previous = this->phase();
  // Resuming adds a live period but no session: Idle, Live, Paused, Live adds one session and two
  // live periods. Setting Live while already Live adds neither.
  if (phase == SessionPhase::Live && previous != SessionPhase::Live) {
    if (previous == SessionPhase::Idle) ++sessions_;
    ++live_periods_;
  }
  phase_.store(static_cast<std::uint8_t>(phase));
  {
    std::lock_guard lock(status_mutex_);
    status_.session_phase = phase_name(phase);
    if (phase == SessionPhase::Live) status_.last_error.reset();
    ++status_version_;
  }
  // The listener runs with this mutex held, so it must not call set_phase or set_phase_listener,
  // which take it too.
  std::lock_guard lock(listener_mutex_);
  if (phase_listener_) phase_listener_();
}

void AppState::set_phase_listener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  phase_listener_ = std::move(listener);
}

StatusSnapshot AppState::update_status(Emit emit,
                                       const std::function<void(StatusSnapshot&)>& change) {
  StatusSnapshot copy;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(status_mutex_);
    // Runs under status_mutex_, so the callback should edit only the record it is given and not
    // call back into methods that take the lock, such as status().
    change(status_);
    copy = status_;
    // Taken under the same lock as the copy, so a higher version means a later record.
    version = ++status_version_;
  }
  if (emit == Emit::Yes) publish(copy, version);
  return copy;
}

Discovery AppState::discovery() const {
  std::lock_guard lock(status_mutex_);
  return discovery_;
}

StatusSnapshot AppState::publish_discovery(const Discovery& found, Emit emit,
                                           const std::function<void(StatusSnapshot&)>& change) {
  auto as_text = [](const std::optional<fs::path>& p) {
    return p ? std::optional(path_to_text(*p)) : std::nullopt;
  };
  // The texts are made before the lock is taken: it guards a copy, not a conversion.
  auto game_bin_dir = as_text(found.game_bin_dir);
  auto se_dir = as_text(found.se_dir);
  StatusSnapshot copy;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(status_mutex_);
    // The discovery and the fields drawn from it change under one lock, so no copy pairs a new
    // folder with an old gameDetected. The optional change comes last and can override them.
    discovery_ = found;
    status_.game_detected = found.game_detected;
    status_.game_bin_dir = std::move(game_bin_dir);
    status_.se_dir = std::move(se_dir);
    if (change) change(status_);
    copy = status_;
    version = ++status_version_;
  }
  if (emit == Emit::Yes) publish(copy, version);
  return copy;
}

void AppState::emit_status() {
  StatusSnapshot copy;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(status_mutex_);
    copy = status_;
    version = status_version_;
  }
  publish(copy, version);
}

void AppState::add_status_observer(std::function<void(const StatusSnapshot&)> observer) {
  std::lock_guard lock(emit_mutex_);
  observers_.push_back(std::move(observer));
}

void AppState::publish(const StatusSnapshot& copy, std::uint64_t version) {
  // Held through the deliveries, so records go out one at a time: if version 7 gets here before 6,
  // then 6 is dropped. An observer or sink must not publish or add an observer, since both take
  // this mutex.
  std::lock_guard lock(emit_mutex_);
  // An equal version is the same record again (the sync worker's push at the end of its cycle).
  if (version < emitted_version_) return;
  emitted_version_ = version;
  for (auto& observer : observers_) observer(copy);
  if (!sink_) return;
  try {
    sink_(STATUS_EVENT, to_json(copy));
  } catch (...) {
    // A page that is going away cannot take the event; the next emission carries newer state.
  }
}

}  // namespace tallowmere
