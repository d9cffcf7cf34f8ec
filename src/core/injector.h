// The capture-mod injector: keeps the capture mod loaded in the game's current Lua state through
// the Script Extender's Lua debugger, and reports each step in injectorStatus/injectorMessage.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/debugger_messages.h"
#include "core/result.h"

namespace tallowmere {

inline constexpr Millis LOOP_PAUSE{3000};
inline constexpr Millis CONNECT_TIMEOUT{2000};
inline constexpr Millis READ_TICK{500};
inline constexpr Millis NOT_READY_RETRY{3000};
inline constexpr Millis FAILURE_RETRY{10000};
inline constexpr const char* MOD_FILE_NAME = "divod-avuvuviv-mod.lua";

// The Lua expression the debugger evaluates: it loads the mod file from the Script Extender folder,
// runs it protected and yields the mod's answer ("loaded", "already-loaded") or "error: …".
extern const std::string_view BOOTSTRAP_CHUNK;

// A TCP connection to the debugger. Reads wait at most one tick; bytes arriving later are kept.
class DebuggerConnection {
 public:
  virtual ~DebuggerConnection() = default;
  virtual Status write(const Bytes& frame) = 0;
  // The bytes that arrived within `tick` (empty when none did), or the error that ended the stream.
  virtual Result<Bytes> read_some(Millis tick) = 0;
};

Result<std::unique_ptr<DebuggerConnection>> connect_debugger(std::string_view host,
                                                             std::uint16_t port, Millis timeout);

// Sets both injector fields and emits the status, also when nothing changed.
void set_injector_status(AppState& state, const std::string& word,
                         std::optional<std::string> message);

// Writes the mod into the folder unless the file there already holds exactly the same bytes.
void ensure_mod_file(const fs::path& se_dir);

struct SessionEnd {
  enum class Kind { Disconnected, VersionChange } kind;
  std::string error;          // Disconnected: the read or write error's text
  std::uint64_t version = 0;  // VersionChange: the version the debugger speaks
};

// Talks to one connection until it breaks or the debugger asks for another protocol version.
SessionEnd run_debugger_session(DebuggerConnection& connection, AppState& state, Clock& clock,
                                std::uint64_t version, std::stop_token stop);

struct Injector {
  std::uint64_t protocol_version = INITIAL_PROTOCOL_VERSION;
  std::uint16_t port = DEBUGGER_PORT;
};

// One pass after the pause: check the game, place the mod, connect and run a session.
void injector_pass(Injector& injector, const AppHandle& app, std::stop_token stop);

void run_injector(const AppHandle& app, std::stop_token stop);

}  // namespace tallowmere
