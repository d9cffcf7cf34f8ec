#include "core/app/commands.h"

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
  if (Result<void> saved = save_config(config_file, *config); !saved) return fail(saved.error());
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
  if (name == "get_config") return to_json(app.state->config());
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
  return fail("unknown command " + name);
}

}  // namespace tallowmere
