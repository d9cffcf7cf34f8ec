// The capture-mod injector: keeps the capture mod loaded in the game's current Lua state through
// the Script Extender's Lua debugger, and reports each step in injectorStatus/injectorMessage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app/app.h"
#include "protocol/debugger_messages.h"
#include "protocol/result.h"

namespace tallowmere {

inline constexpr Millis LOOP_PAUSE{3000};
inline constexpr Millis CONNECT_TIMEOUT{2000};
inline constexpr Millis READ_TICK{500};
inline constexpr Millis WRITE_TIMEOUT{5000};
inline constexpr Millis NOT_READY_RETRY{3000};
inline constexpr Millis FAILURE_RETRY{10000};
inline constexpr const char* MOD_FILE_NAME = "divod-avuvuviv-mod.lua";

// The Lua expression the debugger evaluates: it loads the mod file from the Script Extender folder,
// runs it protected and yields the mod's answer ("loaded", "already-loaded") or "error: …".
extern const std::string_view BOOTSTRAP_CHUNK;

// What the user is told: a status word and its message.
struct InjectorReport {
  std::string word;
  std::optional<std::string> message;
  bool operator==(const InjectorReport&) const = default;
};

// Sets both injector fields, the message cut to one line of at most 300 characters, and emits the
// status when either field changed.
void set_injector_status(AppState& state, const std::string& word,
                         std::optional<std::string> message);

// Writes the mod into the folder unless the file there already holds exactly the same bytes.
void ensure_mod_file(const fs::path& se_dir);

// The message for a debugger that did not accept the connection. With the game's bin folder known
// it checks the Script Extender's settings there and switches the debugger on when it is off.
std::string unreachable_message(const std::optional<fs::path>& game_bin_dir);

struct SessionEnd {
  enum class Kind { Disconnected, VersionChange } kind;
  std::string error;          // Disconnected: the read or write error's text
  std::uint64_t version = 0;  // VersionChange: the version the debugger speaks
  bool operator==(const SessionEnd&) const = default;
};

// What a session asks of the loop that owns its connection: frames to write and reports to make,
// in the order they arose, and whether the session is over once they are carried out. A write
// that fails ends the session there.
struct SessionOutput {
  std::vector<std::variant<Bytes, InjectorReport>> actions;
  std::optional<SessionEnd> end;
};

// One connection's conversation with the debugger, without the connection: the loop hands it the
// bytes that arrived and the time, and carries out what it returns.
class DebuggerSession {
 public:
  explicit DebuggerSession(std::uint64_t version) : announced_version_(version) {}

  // The connect request, then the report that the connection is open.
  SessionOutput start();

  // Handles the bytes that arrived (none after a read tick without any) at `now`: every whole
  // frame in turn, then the attempt check.
  SessionOutput receive(std::span<const std::uint8_t> bytes, MonoTime now);

 private:
  // Returns how the session ends when the message ends it.
  std::optional<SessionEnd> handle(const DebuggerMessage& m, MonoTime now, SessionOutput& out);
  void attempt(MonoTime now, SessionOutput& out);

  std::uint64_t announced_version_;
  FrameReader reader_;
  std::uint32_t request_counter_ = 1;
  bool lua_ready_ = false;
  bool injected_ = false;
  // Request numbers start at 2, so 0 means that no answer is awaited.
  std::uint64_t pending_ = 0;
  // The earliest time for the next evaluation; the distant past means at once.
  MonoTime next_attempt_ = MonoTime::min();
};

struct Injector {
  std::uint64_t protocol_version = INITIAL_PROTOCOL_VERSION;
  std::uint16_t port = DEBUGGER_PORT;
};

// One pass after the pause: check the game, place the mod, connect and run a session.
void injector_pass(Injector& injector, const AppHandle& app, std::stop_token stop);

void run_injector(const AppHandle& app, std::stop_token stop);

}  // namespace tallowmere
