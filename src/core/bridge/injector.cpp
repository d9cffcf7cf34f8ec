#include "core/bridge/injector.h"

#include "core/app/embedded.h"
#include "core/bridge/debugger_socket.h"
#include "core/bridge/se_settings.h"
#include "protocol/text.h"

namespace tallowmere {

namespace {

// Carries out a session's actions in order; how the session ended, if it did.
std::optional<SessionEnd> carry_out(SessionOutput out, DebuggerSocket& socket, AppState& state) {
  for (auto& action : out.actions) {
    if (const auto* frame = std::get_if<Bytes>(&action)) {
      if (Result<void> w = socket.write(*frame, WRITE_TIMEOUT); !w) {
        return SessionEnd{SessionEnd::Kind::Disconnected, w.error()};
      }
    } else {
      auto& report = std::get<InjectorReport>(action);
      set_injector_status(state, report.word, std::move(report.message));
    }
  }
  return std::move(out.end);
}

// Talks to one connection until it breaks, the debugger asks for another protocol version, an
// evaluation goes unanswered or the mod is active.
SessionEnd run_debugger_session(DebuggerSocket& socket, AppState& state, Clock& clock,
                                const Injector& injector, std::stop_token stop) {
  DebuggerSession session(injector.protocol_version, injector.previous);
  if (auto end = carry_out(session.start(), socket, state)) return *end;
  while (!stop.stop_requested()) {
    auto received = socket.read_some(READ_TICK);
    if (!received) return {SessionEnd::Kind::Disconnected, received.error()};
    if (auto end = carry_out(session.receive(*received, clock.now()), socket, state)) return *end;
  }
  return {SessionEnd::Kind::Disconnected, "stopped"};
}

}  // namespace

void set_injector_status(AppState& state, const std::string& word,
                         std::optional<std::string> message) {
  if (message) message = one_line(*message);
  bool changed = false;
  state.update_status(Emit::No, [&](StatusSnapshot& s) {
    changed = s.injector_status != word || s.injector_message != message;
    s.injector_status = word;
    s.injector_message = std::move(message);
  });
  // A peer that repeats itself thousands of times a second must not flood the page.
  if (changed) state.emit_status();
}

void ensure_mod_file(const fs::path& se_dir) {
  fs::path path = se_dir / MOD_FILE_NAME;
  auto current = read_file(path, MiB);
  if (current && *current == embedded::capture_mod_source) return;
  // A failure shows later, when the bootstrap chunk reports the file missing.
  (void)write_file_atomic(path, embedded::capture_mod_source);
}

std::string unreachable_message(const std::optional<fs::path>& game_bin_dir) {
  if (!game_bin_dir) return std::string(DEBUGGER_UNREACHABLE_NO_BIN_DIR_MESSAGE);
  return debugger_setting_message(enable_lua_debugger(*game_bin_dir));
}

void injector_pass(Injector& injector, const AppHandle& app, std::stop_token stop) {
  Discovery found = app.state->discovery();
  if (!found.game_detected || !found.se_dir) injector.previous = PreviousSession::Other;
  if (!found.game_detected) return set_injector_status(*app.state, "waiting-game", std::nullopt);
  if (!found.se_dir) {
    return set_injector_status(*app.state, "waiting-game", "Script Extender folder not found");
  }
  ensure_mod_file(*found.se_dir);

  DebuggerSocket socket;
  if (!socket.connect(DEBUGGER_HOST, injector.port, CONNECT_TIMEOUT)) {
    injector.previous = PreviousSession::Other;
    return set_injector_status(*app.state, "debugger-unreachable",
                               unreachable_message(found.game_bin_dir));
  }
  SessionEnd end = run_debugger_session(socket, *app.state, *app.clock, injector, stop);
  // The debugger sees the connection reset at once, whatever ended the session, and takes its
  // hook off the game's Lua.
  socket.close();
  if (stop.stop_requested()) return;
  injector.previous = end.kind == SessionEnd::Kind::NoAnswer   ? PreviousSession::AnswerOverdue
                      : end.kind == SessionEnd::Kind::Injected ? PreviousSession::Injected
                                                               : PreviousSession::Other;
  switch (end.kind) {
    case SessionEnd::Kind::VersionChange:
      injector.protocol_version = end.version;
      return set_injector_status(
          *app.state, "connected",
          "reconnecting with DBG protocol v" + std::to_string(end.version) + "…");
    case SessionEnd::Kind::NoAnswer:
      return set_injector_status(*app.state, "connected", std::string(NO_ANSWER_MESSAGE));
    case SessionEnd::Kind::Disconnected:
      return set_injector_status(*app.state, "waiting-game",
                                 "debugger connection lost: " + end.error);
    case SessionEnd::Kind::Injected:
      return;  // the session reported it
  }
}

void run_injector(const AppHandle& app, std::stop_token stop) {
  Injector injector;
  run_cycles(*app.clock, LOOP_PAUSE, stop, [&] { injector_pass(injector, app, stop); });
}

}  // namespace tallowmere
