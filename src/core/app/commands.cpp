#include "core/app/commands.h"

#include "core/app/diagnostics.h"
#include "core/app/login_start.h"
#include "core/bridge/discovery.h"
#include "core/sync/flag.h"
#include "core/sync/session_action.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

std::optional<fs::path> known_se_dir(const AppState& state) {
  auto dir = state.status().se_dir;
  return dir ? std::optional(path_from_text(*dir)) : std::nullopt;
}

void remove_flag(const AppState& state) {
  auto flag = state.lock_flag();
  if (auto dir = known_se_dir(state)) (void)remove_live_flag(*dir);
}

Result<Json> set_config(const AppHandle& app, const fs::path& config_file, const Json& args) {
  auto it = args.find("config");
  if (it == args.end()) return fail("command set_config missing required key config");
  auto config = config_from_json(*it);
  if (!config) {
    return fail("invalid args `config` for command `set_config`: " + config.error());
  }
  // What the system holds is what the page was shown; only a real change touches it.
  const bool was_starting_at_login = starts_at_login();
  if (config->start_at_login != was_starting_at_login) {
    if (Result<void> s = set_start_at_login(config->start_at_login); !s) return fail(s.error());
  }
  if (Result<void> saved = save_config(config_file, *config); !saved) {
    if (config->start_at_login != was_starting_at_login) {
      (void)set_start_at_login(was_starting_at_login);
    }
    return fail(saved.error());
  }
  int live_ms = live_ms_for_preset(config->sync_preset);
  Config before = app.state->config();
  before.start_at_login = was_starting_at_login;
  // The new code is kept out of the log before anything could mention it.
  if (app.log) app.log->set_secret(config->sync_code);
  for (const auto& line : config_changes(before, *config)) log_info(app, line);
  app.state->set_config(*config);
  if (app.state->phase() == SessionPhase::Live) {
    auto flag = app.state->lock_flag();
    if (auto dir = known_se_dir(*app.state)) (void)write_live_flag(*dir, live_ms);
  }
  return Json(nullptr);
}

// Shared by start and resume: the folder must be known and the flag written before going live.
Result<void> go_live(const AppHandle& app, const Config& config, const char* action) {
  auto dir = known_se_dir(*app.state);
  if (!dir) return fail("Script Extender folder not found yet");
  auto flag = app.state->lock_flag();
  if (Result<void> written = write_live_flag(*dir, live_ms_for_preset(config.sync_preset));
      !written) {
    return written;
  }
  app.state->set_phase(SessionPhase::Live);
  log_info(app, std::string("session action: ") + action);
  spawn_session_action(app, action);
  return {};
}

Result<Json> start_session(const AppHandle& app) {
  Config config = app.state->config();
  if (trim_unicode(config.sync_code).empty()) return fail("enter a sync code first");
  if (Result<void> s = go_live(app, config, "start"); !s) return fail(s.error());
  return Json(nullptr);
}

Result<Json> pause_session(const AppHandle& app) {
  if (app.state->phase() != SessionPhase::Live) return Json(nullptr);
  remove_flag(*app.state);
  app.state->set_phase(SessionPhase::Paused);
  log_info(app, "session action: pause");
  spawn_session_action(app, "pause");
  return Json(nullptr);
}

Result<Json> resume_session(const AppHandle& app) {
  if (app.state->phase() != SessionPhase::Paused) return Json(nullptr);
  if (Result<void> s = go_live(app, app.state->config(), "resume"); !s) return fail(s.error());
  return Json(nullptr);
}

Result<Json> stop_session(const AppHandle& app) {
  remove_flag(*app.state);
  app.state->set_phase(SessionPhase::Idle);
  log_info(app, "session action: end");
  spawn_session_action(app, "end");
  return Json(nullptr);
}

}  // namespace

Result<Json> run_command(const AppHandle& app, const fs::path& config_file, const std::string& name,
                         const Json& args) {
  if (name == "get_config") {
    // The system's own record wins: the player may have changed it outside the program.
    Json config = to_json(app.state->config());
    config["startAtLogin"] = starts_at_login();
    return config;
  }
  if (name == "set_config") return set_config(app, config_file, args);
  if (name == "get_status") return to_json(app.state->status());
  if (name == "start_session") return start_session(app);
  if (name == "pause_session") return pause_session(app);
  if (name == "resume_session") return resume_session(app);
  if (name == "stop_session") return stop_session(app);
  if (name == "get_diagnostics") return Json(diagnostics_text(app, config_file));
  return fail("unknown command " + name);
}

}  // namespace tallowmere
