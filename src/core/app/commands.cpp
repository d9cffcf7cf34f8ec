#include "core/app/commands.h"

#include "core/app/diagnostics.h"
#include "core/app/login_start.h"
#include "core/sync/session.h"

namespace tallowmere {

namespace {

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
  Config before = app.state->config();
  before.start_at_login = was_starting_at_login;
  // The new code is kept out of the log before anything could mention it.
  if (app.log) app.log->set_secret(config->sync_code);
  for (const auto& line : config_changes(before, *config)) log_info(app, line);
  app.state->set_config(*config);
  session::settings_changed(app);
  return Json(nullptr);
}

// The session commands answer null, or the session's error text.
Result<Json> done(const Result<void>& outcome) {
  if (!outcome) return fail(outcome.error());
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
  if (name == "start_session") return done(session::start(app));
  if (name == "pause_session") {
    session::pause(app);
    return Json(nullptr);
  }
  if (name == "resume_session") return done(session::resume(app));
  if (name == "stop_session") {
    session::stop(app);
    return Json(nullptr);
  }
  if (name == "get_diagnostics") return Json(diagnostics_text(app, config_file));
  return fail("unknown command " + name);
}

}  // namespace tallowmere
