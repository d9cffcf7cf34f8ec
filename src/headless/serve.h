// The panel: the headless agent serving the page to the player's own browser on 127.0.0.1, with
// the bridge's calls and events carried over HTTP.
//   GET  /                 the page, as the window shows it (/?token=… signs the browser in)
//   POST /api/command      body: one request line; answer: the line the agent would print
//   GET  /api/events       text/event-stream, one "data: <event line>" per status event
// Only the player's browser gets in: a random token per run, kept in a file only its owner can
// read ($XDG_STATE_HOME/tallowmere/panel-token), becomes an HttpOnly cookie; the Host, the
// Origin and, for commands, X-Requested-With are checked on every request.
#pragma once

namespace tallowmere::headless {

inline constexpr int DEFAULT_PANEL_PORT = 47813;

// Runs the agent and its panel on 127.0.0.1:`port` (0: a free port) until SIGINT, SIGTERM or
// SIGHUP, which end the process with status 0 the way closing the window does. Returns a failure
// status, with the reason on stderr, when the panel cannot start.
int serve_panel(int port);

}  // namespace tallowmere::headless
