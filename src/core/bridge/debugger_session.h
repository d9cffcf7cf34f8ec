// One connection's conversation with the Script Extender's Lua debugger, without the connection:
// the loop hands it the bytes that arrived and the time, and carries out what it returns (frames
// to write, status reports, the end of the session).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app/clock.h"
#include "protocol/debugger_messages.h"
#include "protocol/protobuf.h"

namespace tallowmere {

inline constexpr Millis NOT_READY_RETRY{3000};
inline constexpr Millis FAILURE_RETRY{10000};
// How long an evaluation may go unanswered. The game answers on the context's next tick, which a
// loading screen can hold back for a long time; past the limit the connection is ended and the
// next pass asks again.
inline constexpr Millis EVALUATION_TIMEOUT{10000};

// What the status says while an evaluation goes unanswered, until an answer comes.
inline constexpr std::string_view NO_ANSWER_MESSAGE =
    "waiting for the game's Lua to answer — retrying…";

// The capture mod's file in the Script Extender folder, which the agent writes and the game loads.
inline constexpr const char* MOD_FILE_NAME = "divod-avuvuviv-mod.lua";
// The global the mod sets in the Lua state it is loaded into, its load guard.
inline constexpr const char* MOD_LOADED_GLOBAL = "__DIVOD_AVUVUVIV_LOADED";

// The Lua expression the debugger evaluates: "already-loaded" when the mod's load guard is set;
// otherwise it loads the mod file from the Script Extender folder, runs it protected and yields
// the mod's answer ("loaded", "already-loaded") or "error: …". A connection that only finds the
// mod in place thus costs the game no more than a look at one global.
extern const std::string_view BOOTSTRAP_CHUNK;

// What the user is told: a status word and its message.
struct InjectorReport {
  std::string word;
  std::optional<std::string> message;
  bool operator==(const InjectorReport&) const = default;
};

struct SessionEnd {
  // NoAnswer: an evaluation went unanswered for EVALUATION_TIMEOUT. Injected: the mod is active in
  // the game's current Lua state, and the connection has nothing more to do: while it stays open
  // the debugger runs its hook on every line of Lua the game runs.
  enum class Kind { Disconnected, VersionChange, NoAnswer, Injected } kind;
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

// How the previous connection ended, as far as the next one's reports go.
enum class PreviousSession {
  Other,
  // Without the answer it waited for: the status keeps saying so instead of announcing a fresh
  // connection.
  AnswerOverdue,
  // With the mod active: the status keeps saying so while the next connection looks whether the
  // mod is still there (the Lua state is replaced at every level load).
  Injected,
};

class DebuggerSession {
 public:
  explicit DebuggerSession(std::uint64_t version, PreviousSession previous = PreviousSession::Other)
      : announced_version_(version), previous_(previous) {}

  // The connect request, then the report that the connection is open.
  SessionOutput start();

  // Handles the bytes that arrived (none after a read tick without any) at `now`: every whole
  // frame in turn, then the attempt check.
  SessionOutput receive(std::span<const std::uint8_t> bytes, MonoTime now);

 private:
  // Returns how the session ends when the message ends it.
  std::optional<SessionEnd> handle(const DebuggerMessage& m, MonoTime now, SessionOutput& out);
  std::optional<SessionEnd> attempt(MonoTime now, SessionOutput& out);

  std::uint64_t announced_version_;
  PreviousSession previous_;
  // Whether this session has reported anything yet.
  bool reported_ = false;
  FrameReader reader_;
  std::uint32_t request_counter_ = 1;
  bool lua_ready_ = false;
  // Request numbers start at 2, so 0 means that no answer is awaited.
  std::uint64_t pending_ = 0;
  MonoTime pending_since_{};
  // The earliest time for the next evaluation; the distant past means at once.
  MonoTime next_attempt_ = MonoTime::min();
};

}  // namespace tallowmere
