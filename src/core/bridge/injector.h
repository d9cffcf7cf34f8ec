// The capture-mod injector: keeps the capture mod loaded in the game's current Lua state through
// the Script Extender's Lua debugger, and reports each step in injectorStatus/injectorMessage. It
// connects at every pass, and leaves once the mod is active: while a client is connected the
// debugger runs its hook on every line of Lua the game runs.
// This is the worker's loop; the conversation is DebuggerSession's (debugger_session.h) and the
// connection DebuggerSocket's (debugger_socket.h).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/app/app.h"
#include "core/bridge/debugger_session.h"
#include "protocol/debugger_messages.h"

namespace tallowmere {

inline constexpr Millis LOOP_PAUSE{3000};
inline constexpr Millis CONNECT_TIMEOUT{2000};
inline constexpr Millis READ_TICK{500};
inline constexpr Millis WRITE_TIMEOUT{5000};

// Sets both injector fields, the message cut to one line of at most 300 characters, and emits the
// status when either field changed.
void set_injector_status(AppState& state, const std::string& word,
                         std::optional<std::string> message);

// Writes the mod into the folder unless the file there already holds exactly the same bytes.
void ensure_mod_file(const fs::path& se_dir);

// The message for a debugger that did not accept the connection. With the game's bin folder known
// it checks the Script Extender's settings there and switches the debugger on when it is off.
std::string unreachable_message(const std::optional<fs::path>& game_bin_dir);

struct Injector {
  std::uint64_t protocol_version = INITIAL_PROTOCOL_VERSION;
  std::uint16_t port = DEBUGGER_PORT;
  // How the last session ended, for the next one's reports.
  PreviousSession previous = PreviousSession::Other;
};

// One pass after the pause: check the game, place the mod, connect and run a session.
void injector_pass(Injector& injector, const AppHandle& app, std::stop_token stop);

void run_injector(const AppHandle& app, std::stop_token stop);

}  // namespace tallowmere
