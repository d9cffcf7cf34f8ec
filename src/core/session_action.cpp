/*
 * Reports a session action to the server and shows a failure in the status record; success changes
 * nothing there.
 */
#include "core/session_action.h"

#include "core/ingest.h"

namespace tallowmere {

void run_session_action(const AppHandle& app, const std::string& action, std::stop_token stop) {
  Config config = app.state->config();
  auto client = app.http_factory();
  auto error = post_session_action(*client, *app.clock, stop, config.api_base, config.sync_code,
                                   action);
  // A stop during the retry waits also comes back as an error, but then nothing is shown.
  if (!error || stop.stop_requested()) return;
  app.state->update_status(Emit::Yes, [&](StatusSnapshot& s) {
    s.last_error = "server didn't record session " + action +
                   " — the chronicle may need a manual touch-up";
  });
}

void spawn_session_action(const AppHandle& app, const std::string& action) {
  // The lambda holds copies, so the task doesn't depend on the caller's arguments.
  app.tasks->spawn([app, action](std::stop_token stop) { run_session_action(app, action, stop); });
}

}  // namespace tallowmere
