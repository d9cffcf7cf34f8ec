/*
 * Moves the session between its phases and keeps the flag in step with them. Starting and resuming
 * meet in go_live, which gives up at the first failure, so a flag that cannot be written leaves
 * the phase alone and posts nothing. Pausing and stopping go ahead even when the flag cannot be
 * removed. The helpers take no lock of their own: their callers must already hold the session
 * lock.
 */
#include "core/sync/session.h"

#include "core/sync/flag.h"
#include "core/sync/session_action.h"
#include "protocol/text.h"

namespace tallowmere {

int live_ms_for_preset(const std::string& preset) {
  if (preset == "smooth") return 500;
  if (preset == "relaxed") return 0;
  return 1000;
}

bool preset_streams_positions(const std::string& preset) {
  return live_ms_for_preset(preset) != 0;
}

namespace session {

namespace {

// The flag for `config`, in the folder the last discovery found.
Result<void> write_flag(const AppHandle& app, const Config& config) {
  auto dir = app.state->discovery().se_dir;
  if (!dir) return fail("Script Extender folder not found yet");
  return write_live_flag(*dir, live_ms_for_preset(config.sync_preset));
}

// Does nothing while no folder is known; a failed removal is dropped.
void remove_flag(const AppHandle& app) {
  if (auto dir = app.state->discovery().se_dir) (void)remove_live_flag(*dir);
}

// Shared by start and resume: the folder must be known and the flag written before going live.
Result<void> go_live(const AppHandle& app, const Config& config, const char* action) {
  if (Result<void> written = write_flag(app, config); !written) return written;
  app.state->set_phase(SessionPhase::Live);
  log_info(app, std::string("session action: ") + action);
  spawn_session_action(app, action);
  return {};
}

}  // namespace

Result<void> start(const AppHandle& app) {
  Config config = app.state->config();
  // A code of blanks alone counts as none.
  if (trim_unicode(config.sync_code).empty()) return fail("enter a sync code first");
  auto lock = app.state->lock_session();
  return go_live(app, config, "start");
}

bool pause(const AppHandle& app) {
  auto lock = app.state->lock_session();
  if (app.state->phase() != SessionPhase::Live) return false;
  remove_flag(app);
  app.state->set_phase(SessionPhase::Paused);
  log_info(app, "session action: pause");
  spawn_session_action(app, "pause");
  return true;
}

Result<void> resume(const AppHandle& app) {
  auto lock = app.state->lock_session();
  // Success here does not mean live: an idle session stays idle and still gets an empty result.
  if (app.state->phase() != SessionPhase::Paused) return {};
  return go_live(app, app.state->config(), "resume");
}

void stop(const AppHandle& app) {
  auto lock = app.state->lock_session();
  remove_flag(app);
  app.state->set_phase(SessionPhase::Idle);
  log_info(app, "session action: end");
  spawn_session_action(app, "end");
}

void close(const AppHandle& app) {
  {
    auto lock = app.state->lock_session();
    remove_flag(app);
  }
  // The block above has released the session lock, so this wait does not hold up other session
  // changes.
  app.actions->wait(CLOSE_WAIT_FOR_ACTIONS);
}

void settings_changed(const AppHandle& app) {
  auto lock = app.state->lock_session();
  if (app.state->phase() == SessionPhase::Live) (void)write_flag(app, app.state->config());
}

void refresh_flag(const AppHandle& app, std::uint32_t cycle) {
  // The worker counts every discovery, live or not, from 1: cycles 30 and 60 pass, 29 and 31
  // return before taking the lock.
  if (cycle % FLAG_REFRESH_CYCLES != 0) return;
  auto lock = app.state->lock_session();
  // Looked at under the lock: a pause that came first has removed the flag for good.
  if (app.state->phase() == SessionPhase::Live) (void)write_flag(app, app.state->config());
}

}  // namespace session

}  // namespace tallowmere
